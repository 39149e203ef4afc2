#pragma once

// Lets GoogleTest show Qt texts as text and sizes as "WxH", in failure messages and after "<<", instead of as raw bytes.
#include <QSize>
#include <QString>
#include <QStringList>

#include <concepts>
#include <ostream>

inline std::ostream &operator<<(std::ostream &out, const QString &text)
{
    return out << text.toStdString();
}

// A template, so that a plain PrintTo(const QString &) declared by another test header wins without a clash.
template <typename Text>
    requires std::same_as<Text, QString>
void PrintTo(const Text &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList &texts, std::ostream *out)
{
    *out << '[' << texts.join(QStringLiteral(", ")).toStdString() << ']';
}

inline void PrintTo(const QSize &size, std::ostream *out)
{
    *out << size.width() << 'x' << size.height();
}

#pragma once

#include <QString>

/// Something INDI text can be written to: a client's server, or every client of the application's server.
class INDIWriter {
public:
    virtual ~INDIWriter() = default;

    /// Sends the text, a piece of INDI XML, to the peer unchanged.
    virtual void write(const QString &text) = 0;
    /// The host name of the peer; a device derives its alias and local flag from it.
    [[nodiscard]] virtual QString host() const = 0;
};

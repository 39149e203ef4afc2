#pragma once

#include <QByteArray>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace testkit {

// A minimal uncompressed DNG: 16-bit RGGB mosaic, identity colour matrix, neutral white balance.
class DNGWriter {
public:
    QByteArray write(int width, int height, const std::vector<uint16_t> &mosaic)
    {
        struct Entry {
            uint16_t tag, type;
            uint32_t count;
            QByteArray value;
        };
        const auto shorts = [](std::initializer_list<uint16_t> values) {
            QByteArray bytes;
            for (uint16_t v : values)
                bytes.append(reinterpret_cast<const char *>(&v), 2);
            return bytes;
        };
        const auto longs = [](std::initializer_list<uint32_t> values) {
            QByteArray bytes;
            for (uint32_t v : values)
                bytes.append(reinterpret_cast<const char *>(&v), 4);
            return bytes;
        };
        const auto text = [](const char *s) { return QByteArray(s, qsizetype(std::strlen(s) + 1)); };
        QByteArray identity;
        for (int i = 0; i < 9; ++i)
            identity += longs({uint32_t(i % 4 == 0 ? 1 : 0), 1});
        const uint32_t dataSize = uint32_t(width * height * 2);

        std::vector<Entry> entries{
            {254, 4, 1, longs({0})},
            {256, 4, 1, longs({uint32_t(width)})},
            {257, 4, 1, longs({uint32_t(height)})},
            {258, 3, 1, shorts({16})},
            {259, 3, 1, shorts({1})},
            {262, 3, 1, shorts({32803})},
            {271, 2, 9, text("Queltvor")},
            {272, 2, 5, text("Test")},
            {273, 4, 1, QByteArray()}, // strip offset, filled in below
            {274, 3, 1, shorts({1})},
            {277, 3, 1, shorts({1})},
            {278, 4, 1, longs({uint32_t(height)})},
            {279, 4, 1, longs({dataSize})},
            {284, 3, 1, shorts({1})},
            {33421, 3, 2, shorts({2, 2})},
            {33422, 1, 4, QByteArray("\x00\x01\x01\x02", 4)},
            {50706, 1, 4, QByteArray("\x01\x04\x00\x00", 4)},
            {50708, 2, 14, text("Queltvor Test")},
            {50717, 4, 1, longs({65535})},
            {50721, 10, 9, identity},
            {50728, 5, 3, longs({1, 1, 1, 1, 1, 1})},
            {50778, 3, 1, shorts({21})},
        };
        const uint32_t ifdOffset = 8;
        const uint32_t ifdSize = 2 + uint32_t(entries.size()) * 12 + 4;
        uint32_t extraOffset = ifdOffset + ifdSize;
        QByteArray extra;
        const uint32_t dataOffset = [&] {
            uint32_t size = 0;
            for (const Entry &e : entries)
                if (e.value.size() > 4)
                    size += uint32_t(e.value.size() + (e.value.size() & 1));
            return extraOffset + size;
        }();
        entries[8].value = longs({dataOffset});

        QByteArray file("II*\0", 4);
        file += longs({ifdOffset});
        file += shorts({uint16_t(entries.size())});
        for (const Entry &e : entries) {
            file += shorts({e.tag, e.type});
            file += longs({e.count});
            if (e.value.size() <= 4) {
                file += e.value.leftJustified(4, '\0');
            } else {
                file += longs({extraOffset + uint32_t(extra.size())});
                extra += e.value;
                if (extra.size() & 1)
                    extra += '\0';
            }
        }
        file += longs({0});
        file += extra;
        file.append(reinterpret_cast<const char *>(mosaic.data()), qsizetype(dataSize));
        return file;
    }
};

} // namespace testkit

#ifndef TOOLS_DEVSIM_CANVAS_H
#define TOOLS_DEVSIM_CANVAS_H

#include <QByteArray>

#include <array>
#include <cstdint>

// Drawing on the 128x64 one-bit display memory in the device's own layout:
// byte k holds column k / 8 and the rows 8 * (k % 8) to 8 * (k % 8) + 7, least
// significant bit at the top; a set bit is a dark pixel. Everything outside the
// display is clipped.
class Canvas
{
public:
    static constexpr int kWidth = 128;
    static constexpr int kHeight = 64;
    static constexpr int kBytes = kWidth * kHeight / 8;
    // The built-in font: 5x7 glyphs in 6x8 cells (one blank column, one blank row).
    static constexpr int kCharWidth = 6;
    static constexpr int kCharHeight = 8;

    void clear();
    bool pixel(int x, int y) const;
    void setPixel(int x, int y, bool dark = true);
    void fillRect(int x, int y, int w, int h, bool dark = true);
    void invertRect(int x, int y, int w, int h);
    void frameRect(int x, int y, int w, int h);
    void line(int x0, int y0, int x1, int y1);
    // Draws text from its cell's top-left corner (bytes in the Windows-1251 code
    // page; 0xB0 is the degree sign; bytes without a glyph draw as blank cells).
    // Returns the x after the last cell.
    int text(int x, int y, const QByteArray& s);

    const uint8_t* bytes() const { return memory.data(); }

private:
    std::array<uint8_t, kBytes> memory{};
};

#endif // TOOLS_DEVSIM_CANVAS_H

#ifndef PANEL_KEYMAP_H
#define PANEL_KEYMAP_H

// The key areas of the three panel pictures, in widget pixels (the pictures'
// own pixels: origin at the top-left corner, x to the right, y downward).
//
// Each model's keys lie in a grid of columns and rows; a press hits a key when
// its x lies in the key's column range and its y in the key's row range, both
// bounds inclusive. The panel widget hit-tests presses against these maps, and
// the picture generator places every key it draws on its area from the same
// maps, so a key cannot be drawn in one place and hit in another. Plain data
// without Qt, for both.

struct KeyRange
{
    int from;
    int to;
};

// Cell contents besides plain key codes.
constexpr int kNoKey = -1;             // a press here does nothing
constexpr int kPromptKey = -2;         // opens the service-mode prompt
constexpr int kServiceKeyFlag = 0x100; // a key that works only in service mode

struct KeyMap
{
    const KeyRange* columns;
    int columnCount;
    const KeyRange* rows;
    int rowCount;
    const int* cells; // rowCount x columnCount, row by row
};

// "Ruvex 3": columns A, B, C, D and the prompt column S; rows 0 to 3 and the
// prompt row T.
inline constexpr KeyRange kRuvexColumns[] = {{436, 494}, {506, 564}, {571, 629}, {656, 714}, {216, 224}};
inline constexpr KeyRange kRuvexRows[] = {{56, 114}, {126, 184}, {196, 254}, {291, 324}, {21, 29}};
// clang-format off
inline constexpr int kRuvexCells[] = {
    kNoKey, 4,                      kNoKey, kNoKey,                 kNoKey,
    1,      13,                     3,      27,                     kNoKey,
    kNoKey, 2,                      kNoKey, kNoKey,                 kNoKey,
    kNoKey, 28 | kServiceKeyFlag,   kNoKey, 29 | kServiceKeyFlag,   kNoKey,
    kNoKey, kNoKey,                 kNoKey, kNoKey,                 kPromptKey,
};
// clang-format on

// "KRAVO-KX2": the 4x4 keypad.
inline constexpr KeyRange kKx2Columns[] = {{474, 515}, {528, 569}, {582, 623}, {636, 677}};
inline constexpr KeyRange kKx2Rows[] = {{164, 203}, {214, 253}, {264, 303}, {314, 353}};
inline constexpr int kKx2Cells[] = {
    1,  2, 3,  10, //
    4,  5, 6,  11, //
    7,  8, 9,  12, //
    14, 0, 15, 13,
};

// "KRAVO-KX3": the arrow pad and ESC.
inline constexpr KeyRange kKx3Columns[] = {{421, 474}, {487, 540}, {550, 603}, {641, 694}};
inline constexpr KeyRange kKx3Rows[] = {{115, 166}, {177, 228}, {243, 294}};
inline constexpr int kKx3Cells[] = {
    kNoKey, 4,  kNoKey, kNoKey, //
    1,      13, 3,      27,     //
    kNoKey, 2,  kNoKey, kNoKey,
};

inline constexpr KeyMap kRuvexKeys = {kRuvexColumns, 5, kRuvexRows, 5, kRuvexCells};
inline constexpr KeyMap kKx2Keys = {kKx2Columns, 4, kKx2Rows, 4, kKx2Cells};
inline constexpr KeyMap kKx3Keys = {kKx3Columns, 4, kKx3Rows, 3, kKx3Cells};

// The map of a device type: 1 the keypad, 2 the "KRAVO-KX3" pad, any other
// value the "Ruvex 3" map.
constexpr const KeyMap& keyMapFor(int deviceType)
{
    return deviceType == 1 ? kKx2Keys : deviceType == 2 ? kKx3Keys : kRuvexKeys;
}

// The index of the range that holds v, or -1.
constexpr int findKeyRange(const KeyRange* ranges, int count, int v)
{
    for (int i = 0; i < count; ++i) {
        if (v >= ranges[i].from && v <= ranges[i].to)
            return i;
    }
    return -1;
}

// The cell under the widget pixel (x, y): a key code (with kServiceKeyFlag for
// a service key), kPromptKey, or kNoKey off every key.
constexpr int keyCellAt(const KeyMap& map, int x, int y)
{
    const int column = findKeyRange(map.columns, map.columnCount, x);
    const int row = findKeyRange(map.rows, map.rowCount, y);
    if (column < 0 || row < 0)
        return kNoKey;
    return map.cells[row * map.columnCount + column];
}

// The area of a cell of the map: its column range and its row range.
struct KeyArea
{
    KeyRange column;
    KeyRange row;
    bool found;
};

// Where the map holds cell (a key code, with kServiceKeyFlag for a service key,
// or kPromptKey); found is false when it holds it nowhere.
constexpr KeyArea findKeyArea(const KeyMap& map, int cell)
{
    for (int row = 0; row < map.rowCount; ++row) {
        for (int column = 0; column < map.columnCount; ++column) {
            if (map.cells[row * map.columnCount + column] == cell)
                return {map.columns[column], map.rows[row], true};
        }
    }
    return {{0, -1}, {0, -1}, false};
}

#endif // PANEL_KEYMAP_H

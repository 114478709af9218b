// oledpanel on the modelled board: start-up, set-up sequence and waits,
// fill, text and bitmap drawing, ioctl numbers, open/release, faults.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "oledfont.h"

using namespace drvtest;

namespace {

// Mirrors the driver's character map: digits at 0-9, then '.', space, ':', '/', and K, M, G in
// either case at 10-16, with -1 for any other character.
int glyphIndex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    switch (c) {
        case '.': return 10;
        case ' ': return 11;
        case ':': return 12;
        case '/': return 13;
        case 'K': case 'k': return 14;
        case 'M': case 'm': return 15;
        case 'G': case 'g': return 16;
    }
    return -1;
}

// What the driver is expected to draw for a text: columns from x | 1 on
// (the driver's column command keeps bit 0 set), pages y / 8 and the next.
// Drawn from the driver's own tables, so it serves the broad checks only
// (where and how much is drawn); the fonts and modes themselves are pinned
// by the written bytes and pictures below.
void drawText(Picture& p, int x, int y, int large, const std::string& s) {
    const int w = large ? 8 : 6;
    const int page = y / 8;
    for (int half = 0; half < 2; half++) {
        // x | 1 copies the driver's forced low bit, so x 10 starts at column 11 and x 11 stays at
        // 11.
        int col = x | 1;
        for (char ch : s) {
            int idx = glyphIndex(ch);
            // The wide font is taken to end at index 12, the colon, so the slash and the unit
            // letters are skipped there.
            if (idx < 0 || (large && idx > 12)) continue;
            const unsigned char* g = large ? NUM8X16[idx] : NUM6X16[idx];
            for (int i = 0; i < w; i++) {
                // Glyph bytes 0..w-1 go to the upper page and bytes w..2w-1 to the lower page.
                uint8_t b = g[half * w + i];
                // Only the lower page is masked: mode 1 darkens its bit 7, the glyph's bottom row,
                // mode 2 lights it, and other wide modes leave it alone.
                if (half && large == 1) b &= 0x7F;
                if (half && large == 2) b |= 0x80;
                putByte(p, page + half, col++, b);
            }
        }
    }
}

void drawBitmap(Picture& p, int x, int y, int w, int h, const uint8_t* m, bool reverse) {
    // The bitmap is page-major: byte i*w+j lands on page y/8+i at column (x|1)+j, and rows beyond
    // a whole page are dropped by h/8.
    for (int i = 0; i < h / 8; i++)
        for (int j = 0; j < w; j++) putByte(p, y / 8 + i, (x | 1) + j, reverse ? m[i * w + j] ^ 0xFF : m[i * w + j]);
}

Picture logoPicture() {
    // This is the start-up logo: 88 by 48 at (21, 16), covering pages 2-7 from column 21.
    Picture p = blank();
    drawBitmap(p, 21, 16, 88, 48, logologo, false);
    return p;
}

// Loads the module and opens /dev/oled for each test. The helpers place records and texts in
// modelled user memory, so the driver's copy paths run as they would for a caller.
class OledTest : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        ASSERT_EQ(vk_module_load("oledpanel"), 0);
        fd_ = open("/dev/oled");
        ASSERT_GE(fd_, 0);
    }
    // The fill value is the ioctl argument itself, not a pointer to a record.
    long fill(unsigned long v) { return vk_ioctl(fd_, kOledFill, v); }
    long text(int x, int y, int large, const std::string& s) {
        auto t = userText(s);
        // WordParam holds the position, the mode, then the user text pointer, in the order of
        // wordParam.
        WordParam wp{{uint8_t(x), uint8_t(y)}, large, t->str()};
        auto rec = userRecord(wp);
        return vk_ioctl(fd_, kOledNum, rec->addr());
    }
    long bitmap(int x, int y, int w, int h, const std::vector<uint8_t>& m, int reverse = 0) {
        UserMem data(m.data(), m.size());
        // The name is set, but the driver never reads it. An empty bitmap passes a null data
        // pointer.
        MatrixParam mp{reverse, "test", {uint8_t(x), uint8_t(y)}, uint8_t(w), uint8_t(h),
                       m.empty() ? nullptr : data.data()};
        // The record is copied into user memory, and its user address becomes the ioctl argument.
        auto rec = userRecord(mp);
        return vk_ioctl(fd_, kOledMatrix, rec->addr());
    }
    int fd_ = -1;
};

// Produces a fixed byte sequence that changes from column to column and from page to page, so a
// misplaced byte shows in the picture. With seed 1, v[0] is 1, v[1] is 38 and v[8] is 42.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 37 + (i >> 3));
    return v;
}


// The fonts pinned byte by byte as the panel receives them: the two data
// transfers of a text (upper page, then lower page), each after the
// control byte 0x40. Written out, not computed from the driver's tables.
const std::vector<uint8_t> kNarrowUpper = {
    0xF8, 0x06, 0x86, 0x66, 0xF8, 0x00,  // '0'
    0x00, 0x18, 0xFE, 0x00, 0x00, 0x00,  // '1'
    0x18, 0x06, 0x06, 0x86, 0x78, 0x00,  // '2'
    0x06, 0x06, 0x66, 0x9E, 0x06, 0x00,  // '3'
    0x80, 0x60, 0x18, 0xFE, 0x00, 0x00,  // '4'
    0x7E, 0x66, 0x66, 0x66, 0x86, 0x00,  // '5'
    0xE0, 0x98, 0x86, 0x86, 0x00, 0x00,  // '6'
    0x06, 0x06, 0x86, 0x66, 0x1E, 0x00,  // '7'
    0x78, 0x86, 0x86, 0x86, 0x78, 0x00,  // '8'
    0x78, 0x86, 0x86, 0x86, 0xF8, 0x00,  // '9'
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // '.'
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // ' '
    0x00, 0x78, 0x78, 0x00, 0x00, 0x00,  // ':'
    0x00, 0x00, 0x80, 0x60, 0x1E, 0x00,  // '/'
    0xFE, 0x80, 0x60, 0x18, 0x06, 0x00,  // 'K'
    0xFE, 0x18, 0xE0, 0x18, 0xFE, 0x00,  // 'M'
    0xF8, 0x06, 0x86, 0x86, 0x98, 0x00,  // 'G'
};
// This is the second data transfer of each text, in the same glyph order as kNarrowUpper.
const std::vector<uint8_t> kNarrowLower = {
    0x1F, 0x66, 0x61, 0x60, 0x1F, 0x00,  // '0'
    0x00, 0x60, 0x7F, 0x60, 0x00, 0x00,  // '1'
    0x60, 0x78, 0x66, 0x61, 0x60, 0x00,  // '2'
    0x18, 0x60, 0x60, 0x61, 0x1E, 0x00,  // '3'
    0x07, 0x06, 0x06, 0x7F, 0x06, 0x00,  // '4'
    0x18, 0x60, 0x60, 0x60, 0x1F, 0x00,  // '5'
    0x1F, 0x61, 0x61, 0x61, 0x1E, 0x00,  // '6'
    0x00, 0x7E, 0x01, 0x00, 0x00, 0x00,  // '7'
    0x1E, 0x61, 0x61, 0x61, 0x1E, 0x00,  // '8'
    0x00, 0x61, 0x61, 0x19, 0x07, 0x00,  // '9'
    0x00, 0x78, 0x78, 0x00, 0x00, 0x00,  // '.'
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // ' '
    0x00, 0x1E, 0x1E, 0x00, 0x00, 0x00,  // ':'
    0x78, 0x06, 0x01, 0x00, 0x00, 0x00,  // '/'
    0x7F, 0x01, 0x06, 0x18, 0x60, 0x00,  // 'K'
    0x7F, 0x00, 0x01, 0x00, 0x7F, 0x00,  // 'M'
    0x1F, 0x60, 0x61, 0x61, 0x7F, 0x00,  // 'G'
};
// It holds only thirteen glyphs, through the colon, because the wide font draws no slash or unit
// letters.
const std::vector<uint8_t> kWideUpper = {
    0xF8, 0xF8, 0x06, 0x86, 0x66, 0xF8, 0xF8, 0x00,  // '0'
    0x00, 0x00, 0x18, 0xFE, 0x00, 0x00, 0x00, 0x00,  // '1'
    0x18, 0x18, 0x06, 0x06, 0x86, 0x78, 0x78, 0x00,  // '2'
    0x06, 0x06, 0x06, 0x66, 0x9E, 0x06, 0x06, 0x00,  // '3'
    0x80, 0x80, 0x60, 0x18, 0xFE, 0x00, 0x00, 0x00,  // '4'
    0x7E, 0x7E, 0x66, 0x66, 0x66, 0x86, 0x86, 0x00,  // '5'
    0xE0, 0xE0, 0x98, 0x86, 0x86, 0x00, 0x00, 0x00,  // '6'
    0x06, 0x06, 0x06, 0x86, 0x66, 0x1E, 0x1E, 0x00,  // '7'
    0x78, 0x78, 0x86, 0x86, 0x86, 0x78, 0x78, 0x00,  // '8'
    0x78, 0x78, 0x86, 0x86, 0x86, 0xF8, 0xF8, 0x00,  // '9'
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // '.'
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // ' '
    0x00, 0x00, 0x78, 0x78, 0x00, 0x00, 0x00, 0x00,  // ':'
};
// Mode 1: the lowest pixel row (bit 7 of the lower page) dark.
const std::vector<uint8_t> kWideLower = {
    0x1F, 0x1F, 0x66, 0x61, 0x60, 0x1F, 0x1F, 0x00,  // '0'
    0x00, 0x00, 0x60, 0x7F, 0x60, 0x00, 0x00, 0x00,  // '1'
    0x60, 0x60, 0x78, 0x66, 0x61, 0x60, 0x60, 0x00,  // '2'
    0x18, 0x18, 0x60, 0x60, 0x61, 0x1E, 0x1E, 0x00,  // '3'
    0x07, 0x07, 0x06, 0x06, 0x7F, 0x06, 0x06, 0x00,  // '4'
    0x18, 0x18, 0x60, 0x60, 0x60, 0x1F, 0x1F, 0x00,  // '5'
    0x1F, 0x1F, 0x61, 0x61, 0x61, 0x1E, 0x1E, 0x00,  // '6'
    0x00, 0x00, 0x7E, 0x01, 0x00, 0x00, 0x00, 0x00,  // '7'
    0x1E, 0x1E, 0x61, 0x61, 0x61, 0x1E, 0x1E, 0x00,  // '8'
    0x00, 0x00, 0x61, 0x61, 0x19, 0x07, 0x07, 0x00,  // '9'
    0x00, 0x00, 0x78, 0x78, 0x00, 0x00, 0x00, 0x00,  // '.'
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // ' '
    0x00, 0x00, 0x1E, 0x1E, 0x00, 0x00, 0x00, 0x00,  // ':'
};
// Mode 2: "2:" with the lowest pixel row lit, an underline.
const std::vector<uint8_t> kWideUnderlinedLower = {
    0xE0, 0xE0, 0xF8, 0xE6, 0xE1, 0xE0, 0xE0, 0x80,  // '2'
    0x80, 0x80, 0x9E, 0x9E, 0x80, 0x80, 0x80, 0x80,  // ':'
};

// The bytes of every transfer since the bus log was cleared whose control
// byte is ctl (0x00 commands, 0x40 data), without the control byte.
std::vector<std::vector<uint8_t>> transfers(uint8_t ctl) {
    // Transfers are filtered by their first data byte, the control byte; the address is kept apart
    // in Txn.
    std::vector<std::vector<uint8_t>> out;
    for (const Txn& t : transactions(VK_BUS_OLED))
        if (!t.data.empty() && t.data[0] == ctl) out.emplace_back(t.data.begin() + 1, t.data.end());
    return out;
}

// Glyphs first..last (in the order of the literals) of a font's literal.
std::vector<uint8_t> glyphs(const std::vector<uint8_t>& font, int w, int first, int last) {
    // Slices [first * w, (last + 1) * w). For example, glyphs(kNarrowUpper, 6, 14, 16) is bytes 84
    // to 101, the K, M and G columns.
    return std::vector<uint8_t>(font.begin() + first * w, font.begin() + (last + 1) * w);
}

std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
}  // namespace

// ---- start-up ----

TEST_F(BoardTest, LoadingDrawsTheLogoAndRegistersOled) {
    EXPECT_FALSE(vk_device_exists("/dev/oled"));
    ASSERT_EQ(vk_module_load("oledpanel"), 0);
    EXPECT_TRUE(vk_device_exists("/dev/oled"));
    EXPECT_TRUE(vk_panel_lit());
    Picture want = logoPicture();
    EXPECT_EQ(show(panel()), show(want));
    // The only printk is the start-up line, so the logo's fit check logged no warning.
    EXPECT_EQ(printkLog(), "oled\t\tinitialized\n");
    EXPECT_STREQ(vk_module_license("oledpanel"), "GPL");

    const char* label = nullptr;
    // Pin 49 is the reset line. Pins 110 and 111 carry the two bus lines and are requested with
    // the labels SDA and SCL.
    ASSERT_TRUE(vk_gpio_requested(49, &label));
    EXPECT_STREQ(label, "OLED_RST");
    ASSERT_TRUE(vk_gpio_requested(110, &label));
    EXPECT_STREQ(label, "SDA");
    ASSERT_TRUE(vk_gpio_requested(111, &label));
    EXPECT_STREQ(label, "SCL");
    EXPECT_TRUE(vk_gpio_is_output(49));
    // Reset ends high once the pulse is over.
    EXPECT_TRUE(vk_gpio_line(49));
    // The bus rests with both lines high.
    EXPECT_TRUE(vk_gpio_line(110));
    EXPECT_TRUE(vk_gpio_line(111));
}

TEST_F(BoardTest, LogoIsDrawnBeforeTheDeviceIsRegistered) {
    // A failed registration leaves the logo on the panel: it came first.
    vk_misc_fail_register(-kEBUSY);
    // Registration is made to fail, so the load returns that error and the module is not kept.
    EXPECT_EQ(vk_module_load("oledpanel"), -kEBUSY);
    EXPECT_FALSE(vk_module_loaded("oledpanel"));
    EXPECT_FALSE(vk_device_exists("/dev/oled"));
    EXPECT_EQ(show(panel()), show(logoPicture()));
    // The start-up line is printed even on failure, because the driver logs it before checking the
    // registration result.
    EXPECT_EQ(printkLog(), "oled\t\tinitialized\n");
    // The module is not kept, so it gives its pins back.
    EXPECT_FALSE(vk_gpio_requested(49, nullptr));
    EXPECT_FALSE(vk_gpio_requested(110, nullptr));
    EXPECT_FALSE(vk_gpio_requested(111, nullptr));
    vk_misc_fail_register(0);
    // With the failure removed the module loads again, which shows the failed load freed what it
    // took.
    EXPECT_EQ(vk_module_load("oledpanel"), 0);
}

TEST_F(BoardTest, SetUpSequenceAsWritten) {
    ASSERT_EQ(vk_module_load("oledpanel"), 0);
    // These are the 28 set-up bytes in the order of oled_setup; 0x3F is the multiplex value for 64
    // rows.
    std::vector<uint8_t> want = {0xAE, 0x00, 0x10, 0x40, 0x81, 0xCF, 0xA1, 0xC8, 0xA6, 0xA8,
                                 0x3F, 0xD3, 0x00, 0xD5, 0x80, 0xD9, 0xF1, 0xDA, 0x12, 0xDB,
                                 0x40, 0x20, 0x02, 0x8D, 0x14, 0xA4, 0xA6, 0xAF};
    ASSERT_EQ(want.size(), 28u);
    // Each fill page sends the page, then the low column with bit 0 forced, then the high column.
    for (int page = 0; page < 8; page++) {  // OLED_Fill(0)
        want.push_back(uint8_t(0xB0 + page));
        want.push_back(0x01);
        want.push_back(0x10);
    }
    // OLED_Setxy sends the page, the high column, then the low column, the reverse of the fill's
    // column order.
    want.insert(want.end(), {0xB0, 0x10, 0x01});  // OLED_Setxy(0, 0)
    // The logo takes six pages from page 2. Column 21 goes out as high 0x11 and low 0x05, since 5
    // is already odd.
    for (int page = 2; page < 8; page++) {        // the logo at x 21
        want.push_back(uint8_t(0xB0 + page));
        want.push_back(0x11);
        want.push_back(0x05);
    }
    EXPECT_EQ(panelCommands(), want);
    // Eight full pages of fill plus six logo pages of 88 give 1024 + 528 = 1552 data bytes.
    EXPECT_EQ(vk_panel_data_bytes(), 8u * 128 + 6 * 88);

    // Framing: one command transfer for the set-up, then per page a
    // command transfer and a data transfer of 128 bytes.
    auto txns = transactions(VK_BUS_OLED);
    // There are at least 30 transfers: one for the set-up, 16 for the fill, one for Setxy and 12
    // for the logo.
    ASSERT_GE(txns.size(), 1u + 16 + 1 + 12);
    // 0x78 is OLED_ADDR, the write address.
    EXPECT_EQ(txns[0].addr, 0x78);
    EXPECT_TRUE(txns[0].addrAck);
    // The 29 bytes after the address are the command control byte and the 28 commands.
    ASSERT_EQ(txns[0].data.size(), 29u);
    EXPECT_EQ(txns[0].data[0], 0x00);
    for (int page = 0; page < 8; page++) {
        const Txn& c = txns[1 + 2 * page];
        const Txn& d = txns[2 + 2 * page];
        EXPECT_EQ(c.data, (std::vector<uint8_t>{0x00, uint8_t(0xB0 + page), 0x01, 0x10}));
        ASSERT_EQ(d.data.size(), 129u);
        EXPECT_EQ(d.data[0], 0x40);
        // Every fill data byte is 0, since the load fills with 0.
        for (size_t i = 1; i < d.data.size(); i++) EXPECT_EQ(d.data[i], 0x00);
    }
    for (const Txn& t : txns) {
        EXPECT_EQ(t.addr, 0x78);
        // The modelled panel acknowledged every byte of every transfer.
        for (uint8_t a : t.ack) EXPECT_EQ(a, 1);
    }

    vk_panel_state st;
    vk_panel_get_state(&st);
    // There was one reset pulse, and it was long enough to count as a reset.
    EXPECT_EQ(st.resets, 1);
    EXPECT_EQ(st.short_resets, 0);
    EXPECT_TRUE(st.display_on);
    EXPECT_TRUE(st.charge_pump);
    EXPECT_EQ(st.contrast, 0xCF);
    EXPECT_TRUE(st.seg_remap);
    EXPECT_TRUE(st.com_remap);
    EXPECT_EQ(st.mux, 0x3F);
    EXPECT_EQ(st.clock_div, 0x80);
    EXPECT_EQ(st.precharge, 0xF1);
    EXPECT_EQ(st.com_pins, 0x12);
    EXPECT_EQ(st.vcomh, 0x40);
    EXPECT_EQ(st.addr_mode, 2);
    // No byte sent fell outside the command set the model knows.
    EXPECT_EQ(st.unknown_cmds, 0u);
    vk_i2c_stats bs;
    vk_i2c_get_stats(VK_BUS_OLED, &bs);
    // No byte on the bus was clocked incompletely.
    EXPECT_EQ(bs.broken_bytes, 0u);
}

// Expected waits of one command or data transfer of n bytes after the
// address: start, address and control byte, n bytes, stop.
static std::vector<unsigned long> transferWaits(size_t n) {
    // A start takes three T4 waits, each byte (address and control included) takes 24 T3 and two
    // T4, and a stop takes two T4. For n = 3 that is 3 + 5 x 26 + 2 = 135 waits.
    std::vector<unsigned long> w = {kT4, kT4, kT4};
    for (size_t b = 0; b < n + 2; b++) {
        for (int i = 0; i < 24; i++) w.push_back(kT3);
        w.push_back(kT4);
        w.push_back(kT4);
    }
    w.push_back(kT4);
    w.push_back(kT4);
    return w;
}

TEST_F(BoardTest, DelayConstantsAsWritten) {
    ASSERT_EQ(vk_module_load("oledpanel"), 0);
    auto d = delays();
    ASSERT_FALSE(d.empty());
    // Reset pulse first, then the 28-byte set-up transfer.
    std::vector<unsigned long> want = {kT5};
    auto setup = transferWaits(28);
    want.insert(want.end(), setup.begin(), setup.end());
    ASSERT_GE(d.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(d[i].kind, VK_DELAY_UDELAY) << i;
        EXPECT_EQ(d[i].arg, want[i]) << i;
    }
    // Every wait at load is of the udelay kind; none is of another kind.
    for (const vk_delay& x : d) EXPECT_EQ(x.kind, VK_DELAY_UDELAY);

    // On the virtual clock at HZ 200 the waits are 1, 2, 3, 4 and 5 us.
    uint64_t t0 = vk_clock_ns();
    // The load's waits are cleared, so only the fill's waits are counted below.
    vk_delays_clear();
    int fd = open("/dev/oled");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(vk_ioctl(fd, kOledFill, 0), 0);
    uint64_t ns = 0;
    for (const vk_delay& x : delays()) {
        ASSERT_TRUE(x.arg == kT3 || x.arg == kT4) << x.arg;
        ns += x.arg == kT3 ? 3000 : 4000;
    }
    // The virtual clock moves by exactly the sum of the waits, so no other delay ran during the
    // fill.
    EXPECT_EQ(vk_clock_ns() - t0, ns);
    // Fill: per page a 3-command transfer and a 128-byte data transfer.
    EXPECT_EQ(delays().size(), 8 * (transferWaits(3).size() + transferWaits(128).size()));
}

// ---- fill ----

TEST_F(OledTest, FillLightsAndClearsEveryPixel) {
    // fill(1) sends 0xFF to every column of every page, lighting all 64 x 128 pixels.
    ASSERT_EQ(fill(1), 0);
    Picture all = blank();
    for (auto& row : all)
        for (auto& px : row) px = 1;
    EXPECT_EQ(show(panel()), show(all));
    ASSERT_EQ(fill(0), 0);
    EXPECT_EQ(show(panel()), show(blank()));
}

TEST_F(OledTest, FillWithOtherValueIsRefusedAndChangesNothing) {
    Picture before = panel();
    vk_panel_clear_log();
    vk_i2c_clear(VK_BUS_OLED);
    // Only 0 and 1 are accepted; any other value fails before the lock and before any bus traffic.
    EXPECT_EQ(fill(2), -kEINVAL);
    EXPECT_EQ(fill(0xFF), -kEINVAL);
    EXPECT_EQ(show(panel()), show(before));
    EXPECT_EQ(vk_i2c_txn_count(VK_BUS_OLED), 0u);
}

// ---- text ----

TEST_F(OledTest, NarrowTextDrawsFiveGlyphsInTwoPages) {
    ASSERT_EQ(fill(0), 0);
    ASSERT_EQ(text(10, 16, 0, "12:34"), 0);
    Picture want = blank();
    drawText(want, 10, 16, 0, "12:34");
    EXPECT_EQ(show(panel()), show(want));
    // Columns 11 .. 40 (x 10 addresses column 11), pages 2 and 3 only.
    Picture p = panel();
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 128; x++)
            if (p[y][x]) {
                EXPECT_GE(x, 11);
                EXPECT_LE(x, 40);
                EXPECT_GE(y, 16);
                EXPECT_LE(y, 31);
            }
}

TEST_F(OledTest, NarrowGlyphShapes) {
    ASSERT_EQ(fill(0), 0);
    // At x 0 the glyph starts at column 1, which is where the art below reads it.
    ASSERT_EQ(text(0, 0, 0, "1"), 0);
    // The narrow '1' in columns 1-6, rows 0-15.
    const char* art[16] = {"......", "..#...", "..#...", ".##...", ".##...", "..#...",
                           "..#...", "..#...", "..#...", "..#...", "..#...", "..#...",
                           "..#...", ".###..", ".###..", "......"};
    Picture p = panel();
    for (int y = 0; y < 16; y++) {
        std::string row;
        for (int x = 1; x <= 6; x++) row += p[y][x] ? '#' : '.';
        EXPECT_EQ(row, art[y]) << "row " << y;
    }
}

TEST_F(OledTest, EachFontAndModeSendsItsWrittenBytes) {
    // Narrow font, mode 0: every glyph in index order, 6 columns each (two
    // texts: at most 15 characters go in one).
    vk_i2c_clear(VK_BUS_OLED);
    ASSERT_EQ(text(10, 16, 0, "0123456789"), 0);
    ASSERT_EQ(text(70, 16, 0, ". :/KMG"), 0);
    auto data = transfers(0x40);
    ASSERT_EQ(data.size(), 4u);
    // Each text sends its upper page and then its lower page, so the two texts' upper pages are
    // data[0] and data[2].
    EXPECT_EQ(join(data[0], data[2]), kNarrowUpper);
    EXPECT_EQ(join(data[1], data[3]), kNarrowLower);
    // Page 2 then 3, column 10 sent as 0x10, 0x0B (bit 0 of the low nibble
    // set), column 70 as 0x14, 0x07.
    auto cmds = transfers(0x00);
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[0], (std::vector<uint8_t>{0xB2, 0x10, 0x0B}));
    EXPECT_EQ(cmds[1], (std::vector<uint8_t>{0xB3, 0x10, 0x0B}));
    EXPECT_EQ(cmds[2], (std::vector<uint8_t>{0xB2, 0x14, 0x07}));
    EXPECT_EQ(cmds[3], (std::vector<uint8_t>{0xB3, 0x14, 0x07}));

    // Lower-case units are the same glyphs; a character outside the set sends nothing.
    vk_i2c_clear(VK_BUS_OLED);
    // '%' has no glyph and sends nothing, and lower-case k, m and g use the upper-case glyphs 14
    // to 16.
    ASSERT_EQ(text(0, 0, 0, "k%mg"), 0);
    data = transfers(0x40);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0], glyphs(kNarrowUpper, 6, 14, 16));
    EXPECT_EQ(data[1], glyphs(kNarrowLower, 6, 14, 16));

    // Wide font, mode 1: glyphs 0-12, 8 columns each, lowest row dark.
    vk_i2c_clear(VK_BUS_OLED);
    // Thirteen characters are within the 15-character bound.
    ASSERT_EQ(text(0, 0, 1, "0123456789. :"), 0);
    data = transfers(0x40);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0], kWideUpper);
    EXPECT_EQ(data[1], kWideLower);

    // Mode 2: the same upper page, the lower page underlined.
    vk_i2c_clear(VK_BUS_OLED);
    // y 40 selects pages 5 and 6, and x 0 goes out as 0x10, 0x01.
    ASSERT_EQ(text(0, 40, 2, "2:"), 0);
    data = transfers(0x40);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0], join(glyphs(kWideUpper, 8, 2, 2), glyphs(kWideUpper, 8, 12, 12)));
    EXPECT_EQ(data[1], kWideUnderlinedLower);
    cmds = transfers(0x00);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], (std::vector<uint8_t>{0xB5, 0x10, 0x01}));
    EXPECT_EQ(cmds[1], (std::vector<uint8_t>{0xB6, 0x10, 0x01}));

    // Another non-zero mode: wide, the lower page as stored.
    vk_i2c_clear(VK_BUS_OLED);
    // Mode 7 selects the wide font but neither mask, so the lower page goes out as stored.
    ASSERT_EQ(text(0, 0, 7, "2:"), 0);
    data = transfers(0x40);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[1], join(glyphs(kWideLower, 8, 2, 2), glyphs(kWideLower, 8, 12, 12)));
}

TEST_F(OledTest, WideGlyphPictureWithAndWithoutUnderline) {
    // The wide '2' in columns 1-8, rows 0-15, as the panel shows it.
    const char* art[16] = {"........", "..###...", "..###...", "##...##.", "##...##.", ".....##.",
                           ".....##.", "....#...", "....#...", "...#....", "...#....", "..#.....",
                           "..#.....", "#######.", "#######.", "........"};
    for (int mode : {1, 2}) {
        ASSERT_EQ(fill(0), 0);
        ASSERT_EQ(text(0, 0, mode, "2"), 0);
        Picture p = panel();
        for (int y = 0; y < 16; y++) {
            std::string row;
            for (int x = 1; x <= 8; x++) row += p[y][x] ? '#' : '.';
            // Mode 2 lights row 15 across all eight columns, including the glyph's blank last
            // column.
            EXPECT_EQ(row, y == 15 && mode == 2 ? "########" : art[y]) << "mode " << mode << " row " << y;
        }
        // Columns 0 and 9 stay dark, because an x of 0 starts at column 1 and a wide glyph spans
        // eight columns.
        for (int y = 0; y < 16; y++) EXPECT_FALSE(p[y][0] || p[y][9]) << "mode " << mode << " row " << y;
    }
}

TEST_F(OledTest, CharacterOutsideTheSetIsSkipped) {
    ASSERT_EQ(fill(0), 0);
    // '%' leaves no gap: '2' follows '1' directly, as drawText of "12" expects.
    ASSERT_EQ(text(30, 8, 0, "1%2"), 0);
    Picture want = blank();
    drawText(want, 30, 8, 0, "12");
    EXPECT_EQ(show(panel()), show(want));
}

TEST_F(OledTest, NarrowFontHasSlashAndUnits) {
    ASSERT_EQ(fill(0), 0);
    // Lower-case k and g draw as K and G. Five glyphs take columns 1 to 30, and the last lit
    // column may fall short of 30 where a glyph's right columns are dark.
    ASSERT_EQ(text(0, 0, 0, "1/kMg"), 0);
    Picture want = blank();
    drawText(want, 0, 0, 0, "1/KMG");
    EXPECT_EQ(show(panel()), show(want));
    // Five glyphs: 30 columns in use, from column 1.
    Picture p = panel();
    int last = 0;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 128; x++)
            if (p[y][x]) last = std::max(last, x);
    EXPECT_GE(last, 25);
    EXPECT_LE(last, 30);
}

TEST_F(OledTest, UnderlineModeLightsTheBottomRowAndModeOneDoesNot) {
    ASSERT_EQ(fill(0), 0);
    // x 40 starts at column 41, so two wide glyphs cover columns 41 to 56, and y 32 puts the lower
    // page's bottom row at 47.
    ASSERT_EQ(text(40, 32, 2, "12"), 0);
    Picture p = panel();
    for (int x = 41; x < 41 + 16; x++) EXPECT_TRUE(p[47][x]) << x;
    Picture want = blank();
    drawText(want, 40, 32, 2, "12");
    EXPECT_EQ(show(p), show(want));

    ASSERT_EQ(text(40, 32, 1, "12"), 0);
    p = panel();
    for (int x = 41; x < 41 + 16; x++) EXPECT_FALSE(p[47][x]) << x;
    want = blank();
    drawText(want, 40, 32, 1, "12");
    EXPECT_EQ(show(p), show(want));
    // The fonts themselves keep the lowest row dark.
    for (int g = 0; g < 13; g++)
        for (int i = 8; i < 16; i++) EXPECT_EQ(NUM8X16[g][i] & 0x80, 0) << g;
}

TEST_F(OledTest, WideFontSkipsCharactersItHasNoGlyphFor) {
    ASSERT_EQ(fill(0), 0);
    // Of "1/K2MG", the wide font draws only the 1 and the 2.
    ASSERT_EQ(text(0, 0, 1, "1/K2MG"), 0);
    Picture want = blank();
    drawText(want, 0, 0, 1, "12");
    EXPECT_EQ(show(panel()), show(want));
    // Exactly two wide glyphs went out per page.
    ASSERT_EQ(text(0, 0, 1, "/KMG"), 0);
    auto txns = transactions(VK_BUS_OLED);
    ASSERT_GE(txns.size(), 4u);
    // With no wide glyph in the text, each page's data transfer carries only the 0x40 control
    // byte. These are the last and the third-to-last transfers, each following its page's command
    // transfer.
    EXPECT_EQ(txns[txns.size() - 1].data, std::vector<uint8_t>{0x40});
    EXPECT_EQ(txns[txns.size() - 3].data, std::vector<uint8_t>{0x40});
}

TEST_F(OledTest, OtherNonZeroModeIsWideAsStored) {
    ASSERT_EQ(fill(0), 0);
    ASSERT_EQ(text(0, 0, 7, "08"), 0);
    Picture want = blank();
    drawText(want, 0, 0, 7, "08");
    EXPECT_EQ(show(panel()), show(want));
}

TEST_F(OledTest, TextLengthIsBounded) {
    ASSERT_EQ(fill(0), 0);
    ASSERT_EQ(text(0, 0, 0, "123456789012345"), 0);  // 15: the longest
    Picture want = blank();
    drawText(want, 0, 0, 0, "123456789012345");
    EXPECT_EQ(show(panel()), show(want));

    ASSERT_EQ(fill(0), 0);
    vk_i2c_clear(VK_BUS_OLED);
    // strncpy_from_user with a 16-byte buffer returns 16 for this text, which is above
    // OLED_TEXT_MAX 15, so the call fails before the lock.
    EXPECT_EQ(text(0, 0, 0, "1234567890123456"), -kEINVAL);  // 16
    EXPECT_EQ(show(panel()), show(blank()));
    EXPECT_EQ(vk_i2c_txn_count(VK_BUS_OLED), 0u);
}

TEST_F(OledTest, TextCopyFaults) {
    ASSERT_EQ(fill(0), 0);
    vk_i2c_clear(VK_BUS_OLED);
    // Record not in user memory.
    WordParam wp{{0, 0}, 0, nullptr};
    // The record itself lies outside user memory, so the first copy fails.
    EXPECT_EQ(vk_ioctl(fd_, kOledNum, reinterpret_cast<unsigned long>(&wp)), -kEFAULT);
    // Text pointer not in user memory.
    static const char kernelText[] = "12";
    wp.num = kernelText;
    auto rec = userRecord(wp);
    // A text pointer into kernel memory makes the string copy fail.
    EXPECT_EQ(vk_ioctl(fd_, kOledNum, rec->addr()), -kEFAULT);
    // Text without its NUL at the end of user memory.
    UserMem unterminated("123", 3);
    WordParam wp2{{0, 0}, 0, unterminated.str()};
    auto rec2 = userRecord(wp2);
    // The copy reads past the three bytes looking for a NUL and runs off the end of user memory.
    EXPECT_EQ(vk_ioctl(fd_, kOledNum, rec2->addr()), -kEFAULT);
    EXPECT_EQ(vk_i2c_txn_count(VK_BUS_OLED), 0u);
    EXPECT_EQ(show(panel()), show(blank()));
}

TEST_F(OledTest, EmptyTextStillAddressesBothPages) {
    vk_panel_clear_log();
    // y 24 is page 3, so pages 3 and 4 are addressed, and x 5 sends low 0x05, which is already
    // odd.
    ASSERT_EQ(text(5, 24, 0, ""), 0);
    EXPECT_EQ(panelCommands(), (std::vector<uint8_t>{0xB3, 0x10, 0x05, 0xB4, 0x10, 0x05}));
    EXPECT_EQ(vk_panel_data_bytes(), 0u);
}

TEST_F(OledTest, TextPastTheLastPageWrapsToTheTop) {
    ASSERT_EQ(fill(0), 0);
    vk_panel_clear_log();
    // y 56 is page 7, and the next page, 8, is sent as 8 & 7 = 0.
    ASSERT_EQ(text(0, 56, 0, "5"), 0);
    auto cmds = panelCommands();
    ASSERT_EQ(cmds.size(), 6u);
    EXPECT_EQ(cmds[0], 0xB7);
    EXPECT_EQ(cmds[3], 0xB0);
    Picture want = blank();
    drawText(want, 0, 56, 0, "5");
    EXPECT_EQ(show(panel()), show(want));
}

// ---- bitmap ----

TEST_F(OledTest, BitmapIsDrawnPageByPage) {
    ASSERT_EQ(fill(0), 0);
    auto m = pattern(20 * 3);
    // A 20 by 24 bitmap is three pages of 20 bytes, starting at page 1 and column 7.
    ASSERT_EQ(bitmap(7, 8, 20, 24, m), 0);
    Picture want = blank();
    drawBitmap(want, 7, 8, 20, 24, m.data(), false);
    EXPECT_EQ(show(panel()), show(want));

    ASSERT_EQ(fill(0), 0);
    // With reverse set, each byte is sent XOR 0xFF.
    ASSERT_EQ(bitmap(7, 8, 20, 24, m, 1), 0);
    want = blank();
    drawBitmap(want, 7, 8, 20, 24, m.data(), true);
    EXPECT_EQ(show(panel()), show(want));
}

TEST_F(OledTest, BitmapRightEdge) {
    ASSERT_EQ(fill(0), 0);
    vk_printk_clear();
    vk_i2c_clear(VK_BUS_OLED);
    auto m = pattern(28);
    // An x + width of 128 exceeds OLED_BITMAP_MAX_END 127, so the driver logs a warning, returns 0
    // and sends nothing on the bus.
    EXPECT_EQ(bitmap(100, 0, 28, 8, m), 0);  // 100 + 28 = 128
    EXPECT_EQ(printkLog(), "oled\twarning: position out of bound\n");
    EXPECT_EQ(vk_i2c_txn_count(VK_BUS_OLED), 0u);
    EXPECT_EQ(show(panel()), show(blank()));

    vk_printk_clear();
    auto m27 = pattern(27);
    // This fills columns 101 to 127, since x 100 addresses column 101.
    EXPECT_EQ(bitmap(100, 0, 27, 8, m27), 0);  // 127: the largest accepted
    EXPECT_EQ(printkLog(), "");
    Picture want = blank();
    drawBitmap(want, 100, 0, 27, 8, m27.data(), false);
    EXPECT_EQ(show(panel()), show(want));
}

TEST_F(OledTest, BitmapHeightRoundsDownToPages) {
    ASSERT_EQ(fill(0), 0);
    auto m = pattern(10);
    // 12 / 8 is one page, so only 10 bytes are copied and drawn.
    ASSERT_EQ(bitmap(0, 0, 10, 12, m), 0);  // 12 rows: one page
    Picture want = blank();
    drawBitmap(want, 0, 0, 10, 8, m.data(), false);
    EXPECT_EQ(show(panel()), show(want));
}

TEST_F(OledTest, ZeroWidthBitmapStillAddressesEachPage) {
    ASSERT_EQ(fill(0), 0);
    vk_panel_clear_log();
    // With width 0 and 24 rows, pages 2-4 are each addressed from column 9, but no data byte
    // follows.
    ASSERT_EQ(bitmap(9, 16, 0, 24, {}), 0);
    EXPECT_EQ(panelCommands(),
              (std::vector<uint8_t>{0xB2, 0x10, 0x09, 0xB3, 0x10, 0x09, 0xB4, 0x10, 0x09}));
    EXPECT_EQ(vk_panel_data_bytes(), 0u);
    EXPECT_EQ(show(panel()), show(blank()));
}

TEST_F(OledTest, FullHeightBitmapIsAccepted) {
    ASSERT_EQ(fill(0), 0);
    auto m = pattern(127 * 8);
    // 64 rows is all eight pages, the most accepted, and 127 is the widest accepted at x 0.
    ASSERT_EQ(bitmap(0, 0, 127, 64, m), 0);
    Picture want = blank();
    drawBitmap(want, 0, 0, 127, 64, m.data(), false);
    EXPECT_EQ(show(panel()), show(want));
}

TEST_F(OledTest, BitmapLargerThanThePanelIsRefused) {
    ASSERT_EQ(fill(0), 0);
    vk_i2c_clear(VK_BUS_OLED);
    auto m = pattern(10 * 9);
    // 72 / 8 = 9 pages, which is over 8; 255 rows gives 31 pages.
    EXPECT_EQ(bitmap(0, 0, 10, 72, m), -kEINVAL);  // nine pages
    auto big = pattern(100 * 31);
    EXPECT_EQ(bitmap(0, 0, 100, 255, big), -kEINVAL);
    // Nine pages past the right edge too: the pages decide, no warning.
    vk_printk_clear();
    auto wide = pattern(28 * 9);
    EXPECT_EQ(bitmap(100, 0, 28, 72, wide), -kEINVAL);
    EXPECT_EQ(printkLog(), "");
    EXPECT_EQ(vk_i2c_txn_count(VK_BUS_OLED), 0u);
    EXPECT_EQ(show(panel()), show(blank()));
}

TEST_F(OledTest, BitmapPastTheLastPageWrapsWithoutOtherCommands) {
    ASSERT_EQ(fill(0), 0);
    vk_panel_clear_log();
    auto m = pattern(16 * 4);
    // y 48 is page 6, and pages 8 and 9 go out as 0 and 1.
    ASSERT_EQ(bitmap(3, 48, 16, 32, m), 0);  // pages 6, 7, 8, 9
    Picture want = blank();
    drawBitmap(want, 3, 48, 16, 32, m.data(), false);
    EXPECT_EQ(show(panel()), show(want));
    auto cmds = panelCommands();
    ASSERT_EQ(cmds.size(), 12u);
    EXPECT_EQ(cmds[0], 0xB6);
    EXPECT_EQ(cmds[3], 0xB7);
    EXPECT_EQ(cmds[6], 0xB0);
    EXPECT_EQ(cmds[9], 0xB1);

    // Page 16 and on (y 128 and more) must not turn into 0xC0: the
    // display keeps its orientation.
    ASSERT_EQ(fill(0), 0);
    vk_panel_clear_log();
    auto m2 = pattern(8);
    // y 128 is page 16, which is sent as 16 & 7 = 0.
    ASSERT_EQ(bitmap(0, 128, 8, 8, m2), 0);
    EXPECT_EQ(panelCommands(), (std::vector<uint8_t>{0xB0, 0x10, 0x01}));
    vk_panel_state st;
    // The page command never turns into another command: COM remap stays set, and the model saw
    // nothing unknown.
    vk_panel_get_state(&st);
    EXPECT_TRUE(st.com_remap);
    EXPECT_EQ(st.unknown_cmds, 0u);
    want = blank();
    drawBitmap(want, 0, 0, 8, 8, m2.data(), false);
    EXPECT_EQ(show(panel()), show(want));
}

TEST_F(OledTest, BitmapCopyFaults) {
    ASSERT_EQ(fill(0), 0);
    vk_i2c_clear(VK_BUS_OLED);
    MatrixParam mp{0, "x", {0, 0}, 10, 16, nullptr};
    // The record is at a kernel address, outside user memory.
    EXPECT_EQ(vk_ioctl(fd_, kOledMatrix, reinterpret_cast<unsigned long>(&mp)), -kEFAULT);
    auto rec = userRecord(mp);  // bitmap pointer NULL
    EXPECT_EQ(vk_ioctl(fd_, kOledMatrix, rec->addr()), -kEFAULT);
    UserMem shortData(19);  // one byte short of 2 pages x 10
    mp.matrix = shortData.data();
    auto rec2 = userRecord(mp);
    EXPECT_EQ(vk_ioctl(fd_, kOledMatrix, rec2->addr()), -kEFAULT);
    // Each failure comes before any bus traffic: the fit check runs before the lock, and the
    // copies run before drawing.
    EXPECT_EQ(vk_i2c_txn_count(VK_BUS_OLED), 0u);
    EXPECT_EQ(show(panel()), show(blank()));
}

// ---- ioctl numbers, open and release ----

TEST_F(OledTest, IoctlNumbersAndTypes) {
    Picture before = panel();
    vk_i2c_clear(VK_BUS_OLED);
    // Number 11 exceeds OLED_IOC_MAXNR 10, and type 'P' is not OLED_IOC_MAGIC, so both fail with
    // ENOTTY before the switch.
    EXPECT_EQ(vk_ioctl(fd_, 0x40014F0B, 1), -kENOTTY);  // number 11
    EXPECT_EQ(vk_ioctl(fd_, 0x40015000, 1), -kENOTTY);  // type 'P'
    EXPECT_EQ(vk_ioctl(fd_, 0x40044F05, 0), 0);         // unknown, up to 10
    EXPECT_EQ(vk_ioctl(fd_, 0x40044F0A, 0), 0);
    // The switch compares whole command values, size field included, so these fall to its default,
    // which returns 0 and does nothing.
    EXPECT_EQ(vk_ioctl(fd_, 0x40084F01, 0), 0);         // number 1, other size
    EXPECT_EQ(vk_i2c_txn_count(VK_BUS_OLED), 0u);
    EXPECT_EQ(show(panel()), show(before));
}

TEST_F(OledTest, OpenTwiceAndCloseMoreOftenThanOpened) {
    vk_printk_clear();
    // A second open only logs, and both releases then succeed.
    int fd2 = vk_open("/dev/oled");
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(printkLog(), "oled\tOLED already open\n");
    EXPECT_EQ(vk_release(fd2), 0);
    EXPECT_EQ(vk_release(fd_), 0);
    close(fd_);
    vk_printk_clear();
    // A release with no open left fails with -1 and logs.
    EXPECT_EQ(vk_release_unmatched("/dev/oled"), -1);
    EXPECT_EQ(printkLog(), "oled\tOLED not opened\n");
}

TEST_F(OledTest, UnloadGivesThePinsBack) {
    // Unloading is refused while the device is open.
    EXPECT_EQ(vk_module_unload("oledpanel"), -kEBUSY);  // still open
    ASSERT_EQ(vk_release(fd_), 0);
    close(fd_);
    vk_printk_clear();
    ASSERT_EQ(vk_module_unload("oledpanel"), 0);
    EXPECT_EQ(printkLog(), "oled\t\tderegistered\n");
    EXPECT_FALSE(vk_device_exists("/dev/oled"));
    for (unsigned pin : {49u, 110u, 111u}) EXPECT_FALSE(vk_gpio_requested(pin, nullptr)) << pin;
    // No warning was raised during the unload.
    EXPECT_EQ(vk_warnings(), 0);
    // And it loads again.
    EXPECT_EQ(vk_module_load("oledpanel"), 0);
}

// ---- missed acknowledges ----

TEST_F(OledTest, MissedAcknowledgeIsReportedByTextAndBitmap) {
    vk_i2c_clear(VK_BUS_OLED);
    // With the panel no longer acknowledging, text and bitmap report -EIO from the error flags,
    // while the fill never checks those flags.
    vk_panel_set_acking(0);
    EXPECT_EQ(text(0, 0, 0, "12"), -kEIO);
    EXPECT_EQ(bitmap(0, 0, 4, 8, pattern(4)), -kEIO);
    EXPECT_EQ(fill(1), 0);  // the fill reports no bus errors
    // The transfers went on: every address byte was clocked and refused.
    auto txns = transactions(VK_BUS_OLED);
    ASSERT_FALSE(txns.empty());
    // A refused address does not stop a transfer; the driver clocks every byte anyway.
    for (const Txn& t : txns) EXPECT_FALSE(t.addrAck);

    // The flags are cleared at each text and bitmap call, so a working panel clears the error at
    // once.
    vk_panel_set_acking(1);
    EXPECT_EQ(text(0, 0, 0, "12"), 0);
    EXPECT_EQ(bitmap(0, 0, 4, 8, pattern(4)), 0);
}

TEST_F(OledTest, PanelMissingAtLoadStillRegisters) {
    ASSERT_EQ(vk_release(fd_), 0);
    close(fd_);
    ASSERT_EQ(vk_module_unload("oledpanel"), 0);
    vk_panel_set_acking(0);
    // Load never checks the bus flags, so a silent panel does not stop registration.
    EXPECT_EQ(vk_module_load("oledpanel"), 0);
    EXPECT_TRUE(vk_device_exists("/dev/oled"));
}

// ---- pin requests at load ----

TEST_F(BoardTest, ResetPinRequestFailureFailsTheLoad) {
    // When the reset pin request fails, load returns that error before any bus traffic, and no pin
    // stays requested.
    vk_gpio_fail_request(49, -kEBUSY);
    EXPECT_EQ(vk_module_load("oledpanel"), -kEBUSY);
    EXPECT_EQ(printkLog(), "oled\trequest GPIO 49 for OLED_RST failed, ret = -16\n");
    EXPECT_FALSE(vk_device_exists("/dev/oled"));
    EXPECT_EQ(vk_i2c_txn_count(VK_BUS_OLED), 0u);
    for (unsigned pin : {49u, 110u, 111u}) EXPECT_FALSE(vk_gpio_requested(pin, nullptr)) << pin;
}

TEST_F(BoardTest, BusPinRequestFailuresAreLoggedAndLoadingGoesOn) {
    // An SDA request failure is only logged; the bus code then requests no SCL, yet the load still
    // succeeds.
    vk_gpio_fail_request(110, -kEBUSY);
    EXPECT_EQ(vk_module_load("oledpanel"), 0);
    EXPECT_EQ(printkLog(), "IIC: request GPIO SDA_PIN for SDA failed, ret = -16\noled\t\tinitialized\n");
    EXPECT_FALSE(vk_gpio_requested(111, nullptr));  // nothing more requested
    EXPECT_TRUE(vk_device_exists("/dev/oled"));
    ASSERT_EQ(vk_module_unload("oledpanel"), 0);
    vk_gpio_fail_request(110, 0);

    vk_printk_clear();
    // An SCL failure leaves SDA requested, and the load still succeeds.
    vk_gpio_fail_request(111, -kEBUSY);
    EXPECT_EQ(vk_module_load("oledpanel"), 0);
    EXPECT_EQ(printkLog(), "IIC: request GPIO SCL_PIN for SCL failed, ret = -16\noled\t\tinitialized\n");
    EXPECT_TRUE(vk_gpio_requested(110, nullptr));
    EXPECT_FALSE(vk_gpio_requested(111, nullptr));
    vk_gpio_fail_request(111, 0);
}

// ---- two openers at once ----

TEST_F(OledTest, ConcurrentDrawersNeverInterleaveOnTheBus) {
    ASSERT_EQ(fill(0), 0);
    vk_i2c_clear(VK_BUS_OLED);
    // Every delay yields, so the two threads switch at each bus wait. Only the lock held over a
    // whole call keeps their transfers apart.
    vk_set_delay_yield(1);
    int fd2 = open("/dev/oled");
    ASSERT_GE(fd2, 0);
    auto m = pattern(40 * 2, 9);
    std::atomic<int> bad{0};
    auto textLoop = [&] {
        auto t = userText("12:34");
        WordParam wp{{0, 0}, 0, t->str()};
        auto rec = userRecord(wp);
        for (int i = 0; i < 20; i++)
            if (vk_ioctl(fd_, kOledNum, rec->addr()) != 0) bad++;
    };
    auto bitmapLoop = [&] {
        UserMem data(m.data(), m.size());
        // The bitmap at (60, 40) covers pages 5-6 and columns 61-100, while the text at (0, 0)
        // covers pages 0-1. The areas are disjoint, so the final picture holds both.
        MatrixParam mp{0, "b", {60, 40}, 40, 16, data.data()};
        auto rec = userRecord(mp);
        for (int i = 0; i < 20; i++)
            if (vk_ioctl(fd2, kOledMatrix, rec->addr()) != 0) bad++;
    };
    std::thread a(textLoop), b(bitmapLoop);
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
    vk_i2c_stats st;
    vk_i2c_get_stats(VK_BUS_OLED, &st);
    // The bus saw no broken byte and no stray bit.
    EXPECT_EQ(st.broken_bytes, 0u);
    EXPECT_EQ(st.stray_bits, 0u);
    for (const Txn& t : transactions(VK_BUS_OLED)) {
        EXPECT_TRUE(t.addrAck);
        for (uint8_t a : t.ack) ASSERT_EQ(a, 1);
    }
    Picture want = blank();
    drawText(want, 0, 0, 0, "12:34");
    drawBitmap(want, 60, 40, 40, 16, m.data(), false);
    EXPECT_EQ(show(panel()), show(want));
}

/*
 * Checks how option texts become run parameters and how bad ones are refused. The zone and byte
 * parsers are called directly on tables of texts; a refusal is a ToolError that carries the usage
 * status and a message naming the fault. ValidateRunOptions works on a whole RunOptions: it parses
 * the raw zone texts into the parameters of the same object, so those are read only after it has
 * returned.
 */
#include "run/run_options.h"

#include <gtest/gtest.h>

#include "base/tool_error.h"

namespace upflow::tools {
namespace {

// The limits 0 and 65535 are both inside the range, blanks around a number are dropped, and a zone
// may be a single point, as in 5,5,5,5.
TEST(ZoneParserTest, ReadsFourCoordinatesIntoAnEnabledZone) {
    struct Case {
        const char* text;
        uint16_t x1, y1, x2, y2;
    } kCases[] = {
        {"10,20,30,40", 10, 20, 30, 40},
        {"0,0,65535,65535", 0, 0, 65535, 65535},
        {" 1, 2 ,3,4 ", 1, 2, 3, 4},
        {"5,5,5,5", 5, 5, 5, 5},
    };
    for (const Case& c : kCases) {
        const ExclusionZone z = ParseZone(c.text);
        EXPECT_EQ(z.enable, 1) << c.text;
        EXPECT_EQ(z.x1, c.x1) << c.text;
        EXPECT_EQ(z.y1, c.y1) << c.text;
        EXPECT_EQ(z.x2, c.x2) << c.text;
        EXPECT_EQ(z.y2, c.y2) << c.text;
        EXPECT_EQ(z.spare, 0) << c.text;
    }
}

// An empty text counts as one empty number, not as too few. Values too large for the field must be
// reported, not cut: the low 16 bits of 99999999999 are 59391, which would pass as a coordinate.
TEST(ZoneParserTest, RejectsBadSyntaxAndValues) {
    struct Case {
        const char* text;
        const char* message;
    } kCases[] = {
        {"", "not a whole number"},
        {"1,2,3", "expected four numbers x1,y1,x2,y2, got 3"},
        {"1,2,3,4,5", "got more"},
        {"1,2,,4", "'' is not a whole number"},
        {"-1,2,3,4", "'-1' is not a whole number"},
        {"1.5,2,3,4", "'1.5' is not a whole number"},
        {"0x10,2,3,4", "is not a whole number"},
        {"1,2,65536,4", "65536 is outside 0..65535"},
        {"1,2,3,99999999999", "99999999999 is outside 0..65535"},
        {"30,0,10,5", "must not lie left of or above"},
        {"0,30,10,5", "must not lie left of or above"},
    };
    for (const Case& c : kCases) {
        try {
            ParseZone(c.text);
            ADD_FAILURE() << "accepted '" << c.text << "'";
        } catch (const ToolError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.text << " gave: " << e.what();
            // The message quotes the whole text besides the faulty part: for 1,2,,4 it holds both
            // '' and '1,2,,4'.
            EXPECT_NE(std::string(e.what()).find(std::string("'") + c.text + "'"), std::string::npos)
                << e.what();
            EXPECT_EQ(e.status(), kExitUsage);
        }
    }
}

// Unlike a zone coordinate, a byte may be written in hex, and a minus sign is read as part of the
// number, so -1 fails on its range and not on its syntax.
TEST(ByteOptionTest, TakesDecimalAndHexWithinAByte) {
    EXPECT_EQ(ParseByteOption("0", "--hold"), 0);
    EXPECT_EQ(ParseByteOption("255", "--hold"), 255);
    EXPECT_EQ(ParseByteOption("0x0A", "--clear-mask"), 10);
    EXPECT_EQ(ParseByteOption("0xff", "--clear-mask"), 255);
    EXPECT_EQ(ParseByteOption("010", "--hold"), 10);  // decimal, not octal
    struct Case {
        const char* text;
        const char* message;
    } kCases[] = {
        {"256", "--sensitivity: 256 is outside 0..255"},
        {"-1", "--sensitivity: -1 is outside 0..255"},
        {"-300", "--sensitivity: -300 is outside 0..255"},
        {"0x100", "is outside 0..255"},
        {"", "'' is not a number"},
        {"-", "'-' is not a number"},
        {"ten", "'ten' is not a number"},
        {"0x", "'0x' is not a number"},
        {"1e3", "'1e3' is not a number"},
    };
    for (const Case& c : kCases) {
        try {
            ParseByteOption(c.text, "--sensitivity");
            ADD_FAILURE() << "accepted '" << c.text << "'";
        } catch (const ToolError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.text << " gave: " << e.what();
            EXPECT_EQ(e.status(), kExitUsage);
        }
    }
}

TEST(RunOptionsTest, ValidationChecksCombinationsAndTheZoneLimit) {
    RunOptions options;
    options.scene = "demo";
    options.parameterTexts.zones = {"0,0,10,10", "20,20,30,30"};
    ValidateRunOptions(options);
    EXPECT_EQ(options.parameters.zoneCount, 2);
    EXPECT_EQ(options.parameters.zones[1].x1, 20);
    // Entries past zoneCount stay switched off.
    EXPECT_EQ(options.parameters.zones[2].enable, 0);

    // Each of the nine texts is valid by itself, so their number is the only thing wrong.
    options.parameterTexts.zones.assign(9, "0,0,1,1");
    EXPECT_THROW(ValidateRunOptions(options), ToolError);

    RunOptions both;
    both.scene = "demo";
    both.input = "clip.raw";
    EXPECT_THROW(ValidateRunOptions(both), ToolError);
    // A second zone without its own --zone lands where the input goes.
    RunOptions zoneAsInput;
    zoneAsInput.scene = "demo";
    zoneAsInput.parameterTexts.zones = {"1,1,2,2"};
    // A scene and an input are both set here, as in the case above, yet the hint about --zone has
    // to win over the general complaint. It puts the stored zone first and the stray one after it.
    zoneAsInput.input = "1,1,3,3";
    try {
        ValidateRunOptions(zoneAsInput);
        ADD_FAILURE() << "took a zone for an input";
    } catch (const ToolError& e) {
        EXPECT_NE(std::string(e.what()).find("'1,1,3,3' looks like a zone, not an input: give --zone before "
                                             "every zone (--zone 1,1,2,2 --zone 1,1,3,3)"),
                  std::string::npos)
            << e.what();
    }
    RunOptions neither;
    EXPECT_THROW(ValidateRunOptions(neither), ToolError);
    RunOptions format;
    // With an input given, the format alone is at fault.
    format.input = "clip.raw";
    format.format = "avi";
    EXPECT_THROW(ValidateRunOptions(format), ToolError);
}

}  // namespace
}  // namespace upflow::tools

// viFindRsrc's search expressions against a table: the name patterns of the
// VISA library standard, the attribute expressions, and the malformed ones
// that must give VI_ERROR_INV_EXPR.
#include <gtest/gtest.h>

#include <string>

#include "visa/find/expression.h"

namespace {

using visa::find::AttributeValue;
using visa::find::FindExpression;
using visa::find::FoundResource;

enum class Outcome { kMatch, kNoMatch, kInvalid };

struct Case {
  const char* expression;
  const char* name;
  Outcome outcome;
};

FoundResource UsbResource() {
  FoundResource resource;
  resource.name = "USB0::0x1D50::0x6A01::MV0001::INSTR";
  resource.set(visa::find::kAttrInterfaceType, AttributeValue::Number(visa::find::kInterfaceUsb));
  resource.set(visa::find::kAttrInterfaceNumber, AttributeValue::Number(0));
  resource.set(visa::find::kAttrManufacturerId, AttributeValue::Number(0x1D50));
  resource.set(visa::find::kAttrModelCode, AttributeValue::Number(0x6A01));
  resource.set(visa::find::kAttrUsbSerialNumber, AttributeValue::Text("MV0001"));
  resource.set(visa::find::kAttrResourceClass, AttributeValue::Text("INSTR"));
  return resource;
}

FoundResource LanResource() {
  FoundResource resource;
  resource.name = "TCPIP0::192.0.2.10::hislip0::INSTR";
  resource.set(visa::find::kAttrInterfaceType, AttributeValue::Number(visa::find::kInterfaceTcpip));
  resource.set(visa::find::kAttrTcpipAddress, AttributeValue::Text("192.0.2.10"));
  resource.set(visa::find::kAttrTcpipDeviceName, AttributeValue::Text("hislip0"));
  resource.set(visa::find::kAttrTcpipPort, AttributeValue::Number(4880));
  resource.set(visa::find::kAttrTcpipIsHislip, AttributeValue::Number(1));
  resource.set(visa::find::kAttrManufacturerName, AttributeValue::Text("Morvelt \"Labs\""));
  return resource;
}

Outcome Evaluate(const char* expression, const FoundResource& resource) {
  FindExpression parsed;
  if (!FindExpression::parse(expression, parsed)) return Outcome::kInvalid;
  return parsed.matches(resource) ? Outcome::kMatch : Outcome::kNoMatch;
}

const char* Describe(Outcome outcome) {
  switch (outcome) {
    case Outcome::kMatch:
      return "match";
    case Outcome::kNoMatch:
      return "no match";
    case Outcome::kInvalid:
      return "invalid";
  }
  return "?";
}

TEST(FindExpression, NamePatterns) {
  const Case cases[] = {
      {"?*::INSTR", "TCPIP0::192.0.2.10::inst0::INSTR", Outcome::kMatch},
      {"?*::INSTR", "TCPIP0::192.0.2.10::5025::SOCKET", Outcome::kNoMatch},
      {"?*INSTR", "usb0::0x1d50::0x6a01::mv0001::instr", Outcome::kMatch},
      {"?*", "", Outcome::kMatch},
      {"?", "", Outcome::kNoMatch},
      {"?+", "", Outcome::kNoMatch},
      {"TCPIP?*", "USB0::1::2::3::INSTR", Outcome::kNoMatch},
      // The whole name must match, not a prefix of it.
      {"TCPIP0::?*::inst0", "TCPIP0::192.0.2.10::inst0::INSTR", Outcome::kNoMatch},
      {"USB[0-9]::?*", "USB3::1::2::3::INSTR", Outcome::kMatch},
      {"USB[0-9]::?*", "USBX::1::2::3::INSTR", Outcome::kNoMatch},
      {"USB[^0-9]::?*", "USBX::1::2::3::INSTR", Outcome::kMatch},
      {"[a-c]+", "AbCcab", Outcome::kMatch},
      {"[a-c]+", "abd", Outcome::kNoMatch},
      // `|` takes whole sides; `()` groups.
      {"USB?*|TCPIP?*::SOCKET", "TCPIP0::h::5025::SOCKET", Outcome::kMatch},
      {"USB?*|TCPIP?*::SOCKET", "TCPIP0::h::INSTR", Outcome::kNoMatch},
      {"(USB|TCPIP)0::?*", "TCPIP0::h::INSTR", Outcome::kMatch},
      {"VX(I|G)PIB", "VXIPIB", Outcome::kMatch},
      {"(ab)+", "ababab", Outcome::kMatch},
      {"(ab)+", "ababa", Outcome::kNoMatch},
      {"a**", "aaa", Outcome::kMatch},
      {"(a*)*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", Outcome::kNoMatch},
      {"\\?", "?", Outcome::kMatch},
      {"\\?", "x", Outcome::kNoMatch},
      {"a\\*", "a*", Outcome::kMatch},
      {"[\\]x]+", "]x]", Outcome::kMatch},
      {"?*INSTR {VI_ATTR_INTF_NUM == 0}", "TCPIP0::h::INSTR", Outcome::kNoMatch},
      // Malformed: nothing to repeat, lists and groups not closed, empty
      // parts.
      {"*INSTR", "x", Outcome::kInvalid},
      {"+", "x", Outcome::kInvalid},
      {"", "", Outcome::kInvalid},
      {"a|", "a", Outcome::kInvalid},
      {"|a", "a", Outcome::kInvalid},
      {"(a", "a", Outcome::kInvalid},
      {"a)", "a", Outcome::kInvalid},
      {"()", "", Outcome::kInvalid},
      {"[abc", "a", Outcome::kInvalid},
      {"[]", "a", Outcome::kInvalid},
      {"a]", "a", Outcome::kInvalid},
      {"[z-a]", "a", Outcome::kInvalid},
      {"a\\", "a", Outcome::kInvalid},
  };
  FoundResource resource;
  for (const Case& c : cases) {
    resource.name = c.name;
    EXPECT_STREQ(Describe(Evaluate(c.expression, resource)), Describe(c.outcome))
        << c.expression << " on " << c.name;
  }
}

TEST(FindExpression, AttributeExpressions) {
  struct AttributeCase {
    const char* expression;
    Outcome usb;
    Outcome lan;
  };
  const AttributeCase cases[] = {
      {"?*{VI_ATTR_INTF_TYPE == 7}", Outcome::kMatch, Outcome::kNoMatch},
      {"?*{VI_ATTR_MANF_ID == 0x1d50 && VI_ATTR_MODEL_CODE == 27137}", Outcome::kMatch,
       Outcome::kNoMatch},
      {"?*{VI_ATTR_MANF_ID != 0x1D50}", Outcome::kNoMatch, Outcome::kNoMatch},
      // A comparison on an attribute the resource lacks is false, so its
      // negation holds.
      {"?*{!(VI_ATTR_MANF_ID == 0x1D50)}", Outcome::kNoMatch, Outcome::kMatch},
      {"?*{VI_ATTR_USB_SERIAL_NUM == \"mv0001\"}", Outcome::kMatch, Outcome::kNoMatch},
      {"?*{VI_ATTR_TCPIP_ADDR == \"192.0.2.10\" || VI_ATTR_INTF_TYPE == 7}", Outcome::kMatch,
       Outcome::kMatch},
      {"?*{VI_ATTR_TCPIP_PORT >= 4880 && VI_ATTR_TCPIP_PORT < 4881}", Outcome::kNoMatch,
       Outcome::kMatch},
      {"?*{VI_ATTR_TCPIP_PORT > 4880 || VI_ATTR_TCPIP_PORT <= -1}", Outcome::kNoMatch,
       Outcome::kNoMatch},
      // `!` before `&&` before `||`.
      {"?*{VI_ATTR_INTF_TYPE == 6 || VI_ATTR_INTF_TYPE == 7 && VI_ATTR_INTF_NUM == 1}",
       Outcome::kNoMatch, Outcome::kMatch},
      {"?*{(VI_ATTR_INTF_TYPE == 6 || VI_ATTR_INTF_TYPE == 7) && VI_ATTR_INTF_NUM == 0}",
       Outcome::kMatch, Outcome::kNoMatch},
      {"?*{!VI_ATTR_TCPIP_IS_HISLIP == 1 && VI_ATTR_INTF_TYPE==7}", Outcome::kMatch,
       Outcome::kNoMatch},
      {"?*{VI_ATTR_MANF_NAME == \"Morvelt \\\"Labs\\\"\"}", Outcome::kNoMatch, Outcome::kMatch},
      {"TCPIP?* { VI_ATTR_TCPIP_DEVICE_NAME == \"HISLIP0\" }  ", Outcome::kNoMatch,
       Outcome::kMatch},
      // Malformed: unknown attributes, values of the wrong type, orderings
      // of texts, anything after the braces, unbalanced parts.
      {"?*{VI_ATTR_NOTHING == 1}", Outcome::kInvalid, Outcome::kInvalid},
      {"?*{VI_ATTR_MANF_ID == \"1\"}", Outcome::kInvalid, Outcome::kInvalid},
      {"?*{VI_ATTR_TCPIP_ADDR == 1}", Outcome::kInvalid, Outcome::kInvalid},
      {"?*{VI_ATTR_TCPIP_ADDR < \"a\"}", Outcome::kInvalid, Outcome::kInvalid},
      {"?*{VI_ATTR_MANF_ID = 1}", Outcome::kInvalid, Outcome::kInvalid},
      {"?*{VI_ATTR_MANF_ID == 1} x", Outcome::kInvalid, Outcome::kInvalid},
      {"?*{VI_ATTR_MANF_ID == 1", Outcome::kInvalid, Outcome::kInvalid},
      {"?*{(VI_ATTR_MANF_ID == 1}", Outcome::kInvalid, Outcome::kInvalid},
      {"?*{VI_ATTR_MANF_ID == 1 &&}", Outcome::kInvalid, Outcome::kInvalid},
      {"?*{}", Outcome::kInvalid, Outcome::kInvalid},
      {"?*{VI_ATTR_MANF_ID == 0x}", Outcome::kInvalid, Outcome::kInvalid},
      {"?*{VI_ATTR_MANF_ID == 99999999999999999999}", Outcome::kInvalid, Outcome::kInvalid},
      {"?*{VI_ATTR_USB_SERIAL_NUM == \"open}", Outcome::kInvalid, Outcome::kInvalid},
  };
  const FoundResource usb = UsbResource();
  const FoundResource lan = LanResource();
  for (const AttributeCase& c : cases) {
    EXPECT_STREQ(Describe(Evaluate(c.expression, usb)), Describe(c.usb)) << c.expression;
    EXPECT_STREQ(Describe(Evaluate(c.expression, lan)), Describe(c.lan)) << c.expression;
  }
}

TEST(FindExpression, DeepNestingIsRefusedNotRecursedInto) {
  const std::string deep_group(100, '(');
  FindExpression parsed;
  EXPECT_FALSE(FindExpression::parse(deep_group + "a", parsed));
  EXPECT_FALSE(FindExpression::parse("?*{" + std::string(3000, '!') + "VI_ATTR_INTF_NUM == 0}",
                                     parsed));
  // Long enough to be useful, nested within bounds: still parsed.
  EXPECT_TRUE(FindExpression::parse(std::string(20, '(') + "a" + std::string(20, ')'), parsed));
}

}  // namespace

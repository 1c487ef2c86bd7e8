/*
 * Checks how a Mac's report on itself and its iPads is written as JSON, which values it may hold,
 * and when the service's reply counts as a confirmation. Builder functions make records that pass
 * the rules; tests change such a record, often through a table of edits, and compare the outcome.
 * Shape and values are tested apart: decodeDevice judges the JSON's structure, isValid the
 * contents, and parseDevice goes from text through both. requestBody then applies the rules to a
 * whole report and yields either its exact JSON text or nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include "model/MacReportProtocol.h"

namespace mirava::MacReportProtocol {
namespace {

using nlohmann::json;

// The values are width, height and scale, in that order. The scale is a floating-point number, so
// it is encoded as 2.0 and not as 2.
Screen ipadScreen() { return {2388, 1668, 2.0}; }

// The initialiser order is model, cpu model, architecture, cores, memory, screens, which is not
// the order of the JSON members. The cpu model stays absent because a device may omit it.
// 8589934592 bytes are 8 GiB.
Hardware ipadHardware() { return {"iPad13,4", std::nullopt, "arm64", 8, 8589934592ULL, {ipadScreen()}}; }

// A valid iPad of system 17 (per-vendor UUID).
Device ipad(std::string id = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0") {
  // This kind of id needs a system of major version 13 or later and an app, so an edit to the id
  // type, the version or the app must keep the three consistent for the device to stay valid.
  return {IDType::idfv,    std::move(id), "Studio iPad", ipadHardware(), {"17.4", "21E219"},
          Software{"1.2.0", "42"}, DeviceConnection::wifi, true};
}

// A valid iPad of system 12 (hardware UDID).
Device legacyIpad(std::string id = "00008020000a1b2c3d4e5f60718293a4b5c6d7e8") {
  // The counterpart for older systems: here the major version must be below 13. The name is
  // absent, so tests of left-out members need no edit for it.
  return {IDType::udid, std::move(id), std::nullopt, ipadHardware(), {"12.5.7", "16H81"},
          Software{"1.2.0", "42"}, DeviceConnection::usb, true};
}

// Unlike a device, this machine must carry a cpu model for a report to be accepted. The UUID is in
// capitals, which lets the reply tests compare it with a lowercase copy.
Mac mac() {
  return {"6B29FC40-CA47-1067-B31D-00DD010662DA",
          "Studio",
          {"Dell XPS 13", "Intel(R) Core(TM) i7", "x86_64", 4, 17179869184ULL, {{2560, 1440, 1.0}}},
          {"6.1.0", "Debian 12"},
          {"0.1.0", "1"}};
}

// Stage 3 with a wifi connection admits connected devices, so tests can add ipad() or legacyIpad()
// without touching the usage. With Connection::none the same devices would make the report
// invalid. An empty device list is valid.
Report report(std::vector<Device> devices = {}) {
  Usage usage{3, Permission::granted, Connection::wifi, Display::idle};
  return {mac(), usage, std::move(devices)};
}

// ---- JSON forms --------------------------------------------------------------

TEST(MacReportJSON, RecordsEncodeInTheirFixedMemberOrder) {
  // Comparing the dumped text, not parsed values, is what pins the member order. A plain
  // nlohmann::json sorts its members by key and would put "height" before "width", so toJSON has
  // to return a type that keeps insertion order.
  EXPECT_EQ(toJSON(ipadScreen()).dump(), R"({"width":2388,"height":1668,"scale":2.0})");
  EXPECT_EQ(toJSON(Software{"17.4", "21E219"}).dump(), R"({"version":"17.4","build":"21E219"})");
  // The absent cpu model leaves no trace here; when it is given, it stands between the screens and
  // "cpu_cores", as in the Mac's text below.
  EXPECT_EQ(toJSON(ipadHardware()).dump(),
            R"({"model":"iPad13,4","architecture":"arm64","screens":[{"width":2388,"height":1668,"scale":2.0}],)"
            R"("cpu_cores":8,"memory_bytes":8589934592})");
  // The permission is the second value of the struct but the last JSON member, so the two orders
  // must not be mixed up when a field is added.
  EXPECT_EQ(toJSON(Usage{4, Permission::notDetermined, Connection::usb, Display::streaming}).dump(),
            R"({"stage":4,"connection":"usb","display":"streaming","screen_permission":"not_determined"})");
  EXPECT_EQ(toJSON(mac()).dump(),
            R"({"hardware_uuid":"6B29FC40-CA47-1067-B31D-00DD010662DA","name":"Studio",)"
            R"("hardware":{"model":"Dell XPS 13","architecture":"x86_64",)"
            R"("screens":[{"width":2560,"height":1440,"scale":1.0}],"cpu_model":"Intel(R) Core(TM) i7",)"
            R"("cpu_cores":4,"memory_bytes":17179869184},)"
            R"("os":{"version":"6.1.0","build":"Debian 12"},"app":{"version":"0.1.0","build":"1"}})");
  EXPECT_EQ(toJSON(ipad()).dump(),
            R"({"id_type":"idfv","id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","name":"Studio iPad",)"
            R"("hardware":{"model":"iPad13,4","architecture":"arm64",)"
            R"("screens":[{"width":2388,"height":1668,"scale":2.0}],"cpu_cores":8,"memory_bytes":8589934592},)"
            R"("os":{"version":"17.4","build":"21E219"},"app":{"version":"1.2.0","build":"42"},)"
            R"("connection":"wifi","app_verified":true})");
}

TEST(MacReportJSON, AbsentOptionalsAreLeftOutExceptTheDevicesApp) {
  // The name is already absent in this device, so only the app is removed. The app is written as
  // an explicit null, while a missing name drops its whole member.
  Device device = legacyIpad();
  device.app.reset();
  device.appVerified = false;
  std::string text = toJSON(device).dump();
  // The search text ends with the closing brace, so it also proves that these three are the last
  // members.
  EXPECT_NE(text.find(R"("app":null,"connection":"usb","app_verified":false})"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"name\""), std::string::npos);

  Mac unnamed = mac();
  unnamed.name.reset();
  unnamed.hardware.cpuModel.reset();
  std::string macText = toJSON(unnamed).dump();
  EXPECT_EQ(macText.find("\"name\""), std::string::npos);
  EXPECT_EQ(macText.find("cpu_model"), std::string::npos);

  // Builds the expected text from the encodings of the parts, which leaves just the outer member
  // names, their order and the array brackets to be checked here.
  Report whole = report({ipad()});
  EXPECT_EQ(toJSON(whole).dump(), "{\"mac\":" + toJSON(whole.mac).dump() + ",\"usage\":" +
                                       toJSON(whole.usage).dump() + ",\"devices\":[" + toJSON(ipad()).dump() + "]}");
}

TEST(MacReportJSON, EveryEncodedRecordDecodesToItself) {
  // A verified device without an app breaks the rules of isValid, yet it must still decode:
  // decoding checks the form and leaves the rules to validation.
  Device withoutApp = legacyIpad();
  withoutApp.app.reset();
  for (const Device& device : {ipad(), legacyIpad(), withoutApp}) {
    // Going through text and a parse, instead of handing over the encoded object, also covers
    // number formatting and makes the member order irrelevant to the decoder.
    auto decoded = decodeDevice(json::parse(toJSON(device).dump()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, device);
  }
  Usage usage{2, Permission::denied, Connection::none, Display::error};
  // The decoder returns an optional, and an empty one is unequal to any value, so a failed decode
  // fails this comparison as well.
  EXPECT_EQ(decodeUsage(json::parse(toJSON(usage).dump())), usage);
  Hardware hardware = mac().hardware;
  EXPECT_EQ(decodeHardware(json::parse(toJSON(hardware).dump())), hardware);
}

TEST(MacReportJSON, NestingPastTheLimitIsUnreadable) {
  // A member nested at a depth no description has, inside an otherwise valid one.
  auto withExtra = [](std::size_t depth) {
    // Puts a unique marker string into the document and then replaces it in the text. Building the
    // nesting as text avoids creating a very deep JSON object in the test itself.
    json description = toJSON(ipad());
    description["hardware"]["extra"] = "@";
    std::string text = description.dump();
    auto at = text.find("\"@\"");
    // The marker with its two quotes is three characters long, hence at + 3. A depth of 2 turns it
    // into [[]].
    return text.substr(0, at) + std::string(depth, '[') + std::string(depth, ']') + text.substr(at + 3);
  };
  // The description and its "hardware" object are two levels already, so 62 arrays reach 64 levels
  // and 63 reach 65. The limit is therefore 64, inclusive. The very deep case must be refused too,
  // without exhausting the stack.
  EXPECT_TRUE(parseDevice(withExtra(62)));
  EXPECT_FALSE(parseDevice(withExtra(63)));
  EXPECT_FALSE(parseDevice(withExtra(100000)));
  // Left open on purpose: each check below appends the value of "x" and the closing brace. The
  // value 1 shows that an unknown member alone does no harm, so the refusal after it comes from
  // the nesting.
  std::string reply = R"({"ok":true,"hardware_uuid":"6b29fc40-ca47-1067-b31d-00dd010662da","received_at":"now","x":)";
  EXPECT_TRUE(accepted(reply + "1}", mac().hardwareUUID));
  EXPECT_FALSE(accepted(reply + std::string(100000, '[') + std::string(100000, ']') + "}", mac().hardwareUUID));
}

struct DecodeCase {
  const char* name;
  // Works on the JSON document, not on a Device, because cases such as a missing member or a wrong
  // type cannot be expressed in the struct.
  std::function<void(json&)> edit;
  bool decodes;
  // Runs only when decoding succeeded; the default does nothing, so refusal cases can leave it
  // out.
  std::function<void(const Device&)> check = [](const Device&) {};
};

TEST(MacReportJSON, DeviceDecodingTable) {
  // Optional members may be null or missing with the same result, but a present one must have the
  // right type: a name of 7 is refused, not dropped. Unknown members are ignored. Memory takes the
  // full unsigned 64-bit range, so 18446744073709551615 (2^64 - 1) decodes even though isValid
  // refuses anything from 2^53 on.
  const DecodeCase cases[] = {
      {"as encoded", [](json&) {}, true},
      {"app null", [](json& j) { j["app"] = nullptr; }, true, [](const Device& d) { EXPECT_FALSE(d.app); }},
      {"app missing", [](json& j) { j.erase("app"); }, true, [](const Device& d) { EXPECT_FALSE(d.app); }},
      {"name null", [](json& j) { j["name"] = nullptr; }, true, [](const Device& d) { EXPECT_FALSE(d.name); }},
      {"name missing", [](json& j) { j.erase("name"); }, true, [](const Device& d) { EXPECT_FALSE(d.name); }},
      {"extra member", [](json& j) { j["colour"] = "blue"; }, true},
      {"cpu_model null", [](json& j) { j["hardware"]["cpu_model"] = nullptr; }, true,
       [](const Device& d) { EXPECT_FALSE(d.hardware.cpuModel); }},
      {"cpu_model given", [](json& j) { j["hardware"]["cpu_model"] = "A12Z"; }, true,
       [](const Device& d) { EXPECT_EQ(d.hardware.cpuModel, "A12Z"); }},
      {"app_verified missing", [](json& j) { j.erase("app_verified"); }, false},
      {"app_verified a number", [](json& j) { j["app_verified"] = 1; }, false},
      {"id_type unknown", [](json& j) { j["id_type"] = "imei"; }, false},
      {"connection unknown", [](json& j) { j["connection"] = "bluetooth"; }, false},
      {"id missing", [](json& j) { j.erase("id"); }, false},
      {"name a number", [](json& j) { j["name"] = 7; }, false},
      {"app a text", [](json& j) { j["app"] = "1.0"; }, false},
      {"app without build", [](json& j) { j["app"].erase("build"); }, false},
      {"os missing", [](json& j) { j.erase("os"); }, false},
      {"hardware without screens", [](json& j) { j["hardware"].erase("screens"); }, false},
      {"screen width a text", [](json& j) { j["hardware"]["screens"][0]["width"] = "2388"; }, false},
      {"screen scale missing", [](json& j) { j["hardware"]["screens"][0].erase("scale"); }, false},
      {"cpu_cores a fraction", [](json& j) { j["hardware"]["cpu_cores"] = 8.5; }, false},
      {"memory negative", [](json& j) { j["hardware"]["memory_bytes"] = -1; }, false},
      {"memory past 2^63", [](json& j) { j["hardware"]["memory_bytes"] = 18446744073709551615ULL; }, true,
       [](const Device& d) { EXPECT_EQ(d.hardware.memoryBytes, 18446744073709551615ULL); }},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own fresh document, so an edit such as erasing "app" cannot leak
    // into the next one.
    json document = json::parse(toJSON(ipad()).dump());
    c.edit(document);
    auto device = decodeDevice(document);
    // A mismatch ends the whole test here, since going on could call the check on a result that
    // should not exist. The trace set above names the failing case.
    ASSERT_EQ(device.has_value(), c.decodes);
    if (device) c.check(*device);
  }
  // The outermost value must be an object; an array or a text is refused without an exception
  // reaching the caller.
  EXPECT_FALSE(decodeDevice(json::array()));
  EXPECT_FALSE(decodeDevice(json("text")));
}

TEST(MacReportJSON, UsageDecodesOnlyKnownTextsAndNeedsEveryMember) {
  json usage = json::parse(toJSON(Usage{3, Permission::granted, Connection::wifi, Display::idle}).dump());
  EXPECT_TRUE(decodeUsage(usage));
  // Matching is exact: "None" fails on its capital letter and "wifi " on the trailing space. An
  // unknown text is refused and not mapped to a default such as none.
  for (const char* bad : {"None", "ethernet", "", "wifi "}) {
    json copy = usage;
    copy["connection"] = bad;
    EXPECT_FALSE(decodeUsage(copy)) << bad;
  }
  // Usage has no optional members, so removing any one of the four makes decoding fail.
  for (const char* key : {"stage", "connection", "display", "screen_permission"}) {
    json copy = usage;
    copy.erase(key);
    EXPECT_FALSE(decodeUsage(copy)) << key;
  }
}

TEST(MacReportJSON, EqualityLooksAtEveryField) {
  // The last member of each struct is the one changed, so a comparison that stopped early would
  // wrongly report the two as equal.
  Device other = ipad();
  other.appVerified = false;
  EXPECT_NE(ipad(), other);
  EXPECT_EQ(ipad(), ipad());
  Usage a{4, Permission::granted, Connection::usb, Display::idle};
  Usage b = a;
  b.display = Display::error;
  EXPECT_NE(a, b);
}

TEST(MacReportJSON, EnumerationTexts) {
  // The JSON text uses an underscore where the enumerator uses a capital letter. Only the text
  // form is read back, so "notDetermined" gives nothing.
  EXPECT_EQ(toString(Permission::notDetermined), "not_determined");
  EXPECT_EQ(fromString<Permission>("not_determined"), Permission::notDetermined);
  EXPECT_EQ(fromString<Permission>("notDetermined"), std::nullopt);
  EXPECT_EQ(fromString<DeviceConnection>("disconnected"), DeviceConnection::disconnected);
  EXPECT_EQ(fromString<IDType>("UDID"), std::nullopt);
  EXPECT_EQ(toString(Display::streaming), "streaming");
  EXPECT_EQ(toString(Connection::none), "none");
}

// ---- validation ----------------------------------------------------------------

struct RuleCase {
  const char* name;
  // Edits a valid device in place; the case then states whether the device is still valid
  // afterwards.
  std::function<void(Device&)> edit;
  bool valid;
};

// Takes a function and not a device, so that each case edits a new copy. It uses EXPECT, so one
// failing case does not hide the others.
void expectDeviceRules(const std::vector<RuleCase>& cases, const std::function<Device()>& base) {
  for (const RuleCase& c : cases) {
    Device device = base();
    c.edit(device);
    EXPECT_EQ(device.isValid(), c.valid) << c.name;
  }
}

// The unit may be a string of several bytes, which the std::string constructor with a count cannot
// repeat. The count is in units, not bytes: 64 times a four-byte character gives 256 bytes.
std::string repeated(std::size_t count, std::string_view unit) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(MacReportRules, VersionPatterns) {
  // The version text doubles as the label of the case. Capturing the bare pointer is fine as long
  // as callers pass string literals, which live for the whole program.
  auto os = [](const char* version, bool valid) {
    // The major version must fit the id type; keep the device consistent.
    return RuleCase{version, [version](Device& d) { d.os.version = version; }, valid};
  };
  // A system version is one to three numbers of at most three digits, separated by dots. The whole
  // text has to match, so a trailing space or line feed is refused, and so are full-width digits,
  // which are not ASCII.
  expectDeviceRules({os("17", true), os("16.4", true), os("13.0.1", true), os("999.999.999", true),
                     os("1.2.3.4", false), os("1234", false), os("16.4 ", false), os("16.4\n", false),
                     os("16..4", false), os(".16", false), os("16.", false), os("", false), os("v16", false),
                     os("１６", false)},
                    [] { return ipad(); });

  // App versions are looser: up to four numbers of at most six digits, then optionally "-" or "+"
  // and 1 to 32 letters, digits, dots or hyphens. So "1.0-a-b.c" passes, since a hyphen may recur
  // in the suffix, while the second plus of "1.0+a+b" does not.
  struct {
    std::string version;
    bool valid;
  } apps[] = {{"1", true},
              {"2.3.0.12", true},
              {"1.0-beta.1", true},
              {"1.0+build.7", true},
              {"123456.1", true},
              {"1-" + repeated(32, "a"), true},
              {"1.0-a-b.c", true},
              {"1.2.3.4.5", false},
              {"v1.0", false},
              {"1-" + repeated(33, "a"), false},
              {"1234567", false},
              {"1.0-", false},
              {"1.0+a+b", false},
              {"1.0-be_ta", false},
              {"1.0\n", false},
              {"", false}};
  for (const auto& [version, valid] : apps) {
    Device device = ipad();
    device.app->version = version;
    EXPECT_EQ(device.isValid(), valid) << version;
  }
}

TEST(MacReportRules, NamesCountUTF16UnitsAndRefuseControls) {
  // Four bytes in UTF-8 but two units in UTF-16, so 64 of them use up the limit of 128, although
  // they take 256 bytes and are just 64 characters.
  std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  // In the texts below, a \x escape swallows every hex digit that follows it. "\x7FiPad" works
  // because "i" is not one; a word starting with a to f would need a split literal.
  auto name = [](const char* label, std::string value, bool valid) {
    return RuleCase{label, [value](Device& d) { d.name = value; }, valid};
  };
  // The limit counts neither bytes nor characters: 128 CJK characters are 384 bytes but 128 units,
  // and pass. An empty name is valid while one of nothing but spaces is not, including ideographic
  // and no-break spaces. Tab, line feed and 0x7F are refused, whereas U+0085 is let through. The
  // bytes ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids.
  expectDeviceRules(
      {
          name("128 units", repeated(128, "a"), true),
          name("129 units", repeated(129, "a"), false),
          name("64 astral scalars", repeated(64, astral), true),
          name("64 astral scalars and one more unit", repeated(64, astral) + "a", false),
          name("128 CJK characters", repeated(128, "\xE4\xB8\xAD"), true),
          name("empty", "", true),
          name("only spaces", "   ", false),
          name("only ideographic spaces", "\xE3\x80\x80\xE3\x80\x80", false),
          name("only no-break space", "\xC2\xA0", false),
          name("spaces around text", "  iPad  ", true),
          name("tab inside", "my\tiPad", false),
          name("line feed inside", "my\niPad", false),
          name("delete inside", "my\x7FiPad", false),
          name("C1 control inside", "my\xC2\x85iPad", true),
          name("malformed UTF-8", "my\xFFiPad", false),
          name("truncated UTF-8", "my\xE4\xB8", false),
          name("encoded surrogate", "\xED\xA0\x80", false),
          {"absent", [](Device& d) { d.name.reset(); }, true},
      },
      [] { return ipad(); });
}

TEST(MacReportRules, HardwareOfAnIPad) {
  // Narrows an edit of the hardware to the edit of a whole device that RuleCase expects. The inner
  // function is copied into the new one because it is called only later, when the table runs.
  auto hw = [](const char* label, std::function<void(Hardware&)> edit, bool valid) {
    return RuleCase{label, [edit](Device& d) { edit(d.hardware); }, valid};
  };
  // Limits are tested in pairs, the last value that passes and the first that fails; scales from
  // 0.1 to 8.0 are allowed, both ends included. NaN compares false with everything, so a check
  // written as "below 0.1 or above 8.0" would let it pass. Memory ends at 2^53 - 1, up to which a
  // double holds every whole number exactly, as matters for JSON readers that use doubles.
  expectDeviceRules(
      {
          hw("as made", [](Hardware&) {}, true),
          hw("no screens", [](Hardware& h) { h.screens.clear(); }, false),
          hw("16 screens", [](Hardware& h) { h.screens.assign(16, ipadScreen()); }, true),
          hw("17 screens", [](Hardware& h) { h.screens.assign(17, ipadScreen()); }, false),
          hw("scale 8.0", [](Hardware& h) { h.screens[0].scale = 8.0; }, true),
          hw("scale 8.01", [](Hardware& h) { h.screens[0].scale = 8.01; }, false),
          hw("scale 0.1", [](Hardware& h) { h.screens[0].scale = 0.1; }, true),
          hw("scale 0.09", [](Hardware& h) { h.screens[0].scale = 0.09; }, false),
          hw("scale NaN", [](Hardware& h) { h.screens[0].scale = std::nan(""); }, false),
          hw("scale infinite", [](Hardware& h) { h.screens[0].scale = INFINITY; }, false),
          hw("width 65536", [](Hardware& h) { h.screens[0].width = 65536; }, true),
          hw("width 65537", [](Hardware& h) { h.screens[0].width = 65537; }, false),
          hw("height 0", [](Hardware& h) { h.screens[0].height = 0; }, false),
          hw("memory 2^53-1", [](Hardware& h) { h.memoryBytes = 9007199254740991ULL; }, true),
          hw("memory 2^53", [](Hardware& h) { h.memoryBytes = 9007199254740992ULL; }, false),
          hw("memory 0", [](Hardware& h) { h.memoryBytes = 0; }, false),
          hw("cores 0", [](Hardware& h) { h.cpuCores = 0; }, false),
          hw("cores 1024", [](Hardware& h) { h.cpuCores = 1024; }, true),
          hw("cores 1025", [](Hardware& h) { h.cpuCores = 1025; }, false),
          hw("model of 64", [](Hardware& h) { h.model = repeated(64, "m"); }, true),
          hw("model of 65", [](Hardware& h) { h.model = repeated(65, "m"); }, false),
          hw("empty architecture", [](Hardware& h) { h.architecture = ""; }, false),
          hw("cpu model of 128", [](Hardware& h) { h.cpuModel = repeated(128, "c"); }, true),
          hw("cpu model of 129", [](Hardware& h) { h.cpuModel = repeated(129, "c"); }, false),
          hw("blank cpu model", [](Hardware& h) { h.cpuModel = " "; }, false),
      },
      [] { return ipad(); });
}

TEST(MacReportRules, IdentifiersFollowTheSystemVersion) {
  auto rule = [](const char* label, std::function<void(Device&)> edit, bool valid) {
    return RuleCase{label, std::move(edit), valid};
  };
  // The major version decides: 12.5.7 is too old for this kind of id, and a bare 13 is just
  // enough. Either letter case is accepted, but the hyphens are required and the all-zero UUID is
  // refused. An app must be present for this id type.
  expectDeviceRules(
      {
          rule("idfv on 12.5.7", [](Device& d) { d.os.version = "12.5.7"; }, false),
          rule("idfv on 13", [](Device& d) { d.os.version = "13"; }, true),
          rule("idfv lowercase", [](Device& d) { d.id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"; }, true),
          rule("idfv all zero", [](Device& d) { d.id = "00000000-0000-0000-0000-000000000000"; }, false),
          rule("idfv not a UUID", [](Device& d) { d.id = "0F1E2D3C4B5A69788796A5B4C3D2E1F0"; }, false),
          rule("idfv without app", [](Device& d) { d.app.reset(); }, false),
          rule("idfv app build blank", [](Device& d) { d.app->build = " "; }, false),
          rule("os build of 65", [](Device& d) { d.os.build = repeated(65, "b"); }, false),
      },
      [] { return ipad(); });
  // The mirror image for the other kind of id: majors below 13 pass and 13.0 fails. The id has
  // exactly 40 hex digits in either case and is not all zeros.
  expectDeviceRules(
      {
          rule("udid on 12.5.7", [](Device&) {}, true),
          rule("udid on 13.0", [](Device& d) { d.os.version = "13.0"; }, false),
          rule("udid on 9", [](Device& d) { d.os.version = "9.3.5"; }, true),
          rule("udid of 39", [](Device& d) { d.id.pop_back(); }, false),
          rule("udid uppercase", [](Device& d) { d.id = "00008020000A1B2C3D4E5F60718293A4B5C6D7E8"; }, true),
          rule("udid all zero", [](Device& d) { d.id = repeated(40, "0"); }, false),
          rule("udid not hex", [](Device& d) { d.id[5] = 'g'; }, false),
          rule("udid without app, unverified",
               [](Device& d) {
                 // Both edits are needed: an app counts as verified only if there is one, as the
                 // next case shows by removing the app alone.
                 d.app.reset();
                 d.appVerified = false;
               },
               true),
          rule("udid without app, verified", [](Device& d) { d.app.reset(); }, false),
          rule("udid with a bad app version", [](Device& d) { d.app->version = "x"; }, false),
          rule("connection takes no part", [](Device& d) { d.connection = DeviceConnection::disconnected; }, true),
      },
      [] { return legacyIpad(); });
}

TEST(MacReportRules, IdentityAndUSBVerification) {
  // The identity is the text of the id type, a colon and the id in lowercase. Two descriptions of
  // one device whose ids differ only in letter case therefore give the same identity.
  EXPECT_EQ(ipad().identity(), "idfv:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(legacyIpad("00008020000A1B2C3D4E5F60718293A4B5C6D7E8").identity(),
            "udid:00008020000a1b2c3d4e5f60718293a4b5c6d7e8");
  // Three conditions have to hold together: a udid, a USB connection and a verified app. Each
  // device below breaks just one of them, so dropping any condition from the method makes a check
  // fail.
  EXPECT_TRUE(legacyIpad().isUSBVerification());
  Device overWifi = legacyIpad();
  overWifi.connection = DeviceConnection::wifi;
  EXPECT_FALSE(overWifi.isUSBVerification());
  Device unverified = legacyIpad();
  unverified.appVerified = false;
  EXPECT_FALSE(unverified.isUSBVerification());
  Device idfvOverUSB = ipad();
  idfvOverUSB.connection = DeviceConnection::usb;
  EXPECT_FALSE(idfvOverUSB.isUSBVerification());
}

TEST(MacReportRules, ValidUUID) {
  EXPECT_TRUE(validUUID("6B29FC40-CA47-1067-B31D-00DD010662DA"));
  EXPECT_TRUE(validUUID("6b29fc40-ca47-1067-b31d-00dd010662da"));
  EXPECT_FALSE(validUUID("00000000-0000-0000-0000-000000000000"));
  EXPECT_FALSE(validUUID("6B29FC40-CA47-1067-B31D-00DD010662DA\n"));
  // This text has the right length of 36 and the right four hyphens, but in the wrong places, so a
  // check that merely counts would accept it.
  EXPECT_FALSE(validUUID("6B29FC40CA47-1067-B31D-00DD010662DA-"));
  EXPECT_FALSE(validUUID("{6B29FC40-CA47-1067-B31D-00DD010662DA}"));
  EXPECT_FALSE(validUUID(""));
}

// ---- parseDevice -------------------------------------------------------------

TEST(MacReportParse, NormalisesIdsAndNeedsTheAppMember) {
  // The two kinds of id are normalised in opposite directions: a UUID to capitals, a udid to
  // lowercase. Code that compares ids after parsing can rely on that, but should not assume one
  // case for both.
  json description = json::parse(toJSON(ipad("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")).dump());
  auto parsed = parseDevice(description.dump());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

  json legacy = json::parse(toJSON(legacyIpad("00008020000A1B2C3D4E5F60718293A4B5C6D7E8")).dump());
  parsed = parseDevice(legacy.dump());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, "00008020000a1b2c3d4e5f60718293a4b5c6d7e8");

  // A null app is acceptable only together with an unverified state, so both members change at
  // once.
  legacy["app"] = nullptr;
  legacy["app_verified"] = false;
  parsed = parseDevice(legacy.dump());
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->app);

  // A decoded Device looks the same whether "app" was null or missing, so parseDevice has to look
  // for the member in the JSON itself before that difference is lost.
  legacy.erase("app");
  EXPECT_FALSE(parseDevice(legacy.dump())) << "a description without \"app\" is refused";
  EXPECT_TRUE(decodeDevice(legacy)) << "though it decodes";
}

TEST(MacReportParse, RefusesUnreadableAndInvalidDescriptions) {
  json invalid = json::parse(toJSON(ipad()).dump());
  // This description is well formed and decodes, but its kind of id does not fit major version 12,
  // so it covers the refusal by the rules and not by the reader.
  invalid["os"]["version"] = "12.5.7";
  // The list also holds a document cut off before its closing brace and a complete one followed by
  // "x": parsing must consume the whole text, not stop after the first value.
  for (std::string bytes : {std::string(), std::string("null"), std::string("[]"), std::string("\"device\""),
                            std::string("{\"app\":null"), invalid.dump(), std::string("{\"app\":null}"),
                            toJSON(ipad()).dump() + "x"}) {
    EXPECT_FALSE(parseDevice(bytes)) << bytes;
  }
}

// ---- request body ----------------------------------------------------------

std::string serialUUID(int serial) {
  // Room for 36 characters and the terminating zero: the fixed part is 24 long and %012d fills 12
  // digits. Serial 7 ends in 000000000007.
  char id[37];
  std::snprintf(id, sizeof id, "0F1E2D3C-4B5A-6978-8796-%012d", serial);
  return id;
}

// Distinct ids matter because a repeated identity would make the report invalid by itself and hide
// the limit on the number of devices.
std::vector<Device> distinctIpads(int count) {
  std::vector<Device> out;
  for (int i = 1; i <= count; ++i) out.push_back(ipad(serialUUID(i)));
  return out;
}

struct BodyCase {
  const char* name;
  // Changes an otherwise valid report; a refused case is expected to yield no body at all, not one
  // with the bad part removed.
  std::function<void(Report&)> edit;
  bool accepted;
};

TEST(MacReportBody, EveryRuleRefusesTheWholeReport) {
  auto usage = [](std::int64_t stage, Permission p, Connection c, Display d) {
    // Copies the four values, because the returned function runs long after this call has ended.
    return [=](Report& r) { r.usage = {stage, p, c, d}; };
  };
  Device disconnected = ipad();
  disconnected.connection = DeviceConnection::disconnected;
  // Stages run from 1 to 4 and must agree with the rest: stage 1 excludes a granted permission,
  // stage 2 excludes a connection, and streaming needs stage 4, a granted permission and a
  // connection. The Mac may lack screens but not a cpu model, the reverse of a device. Two devices
  // whose ids differ only in letter case count as duplicates.
  const BodyCase cases[] = {
      {"as made", [](Report&) {}, true},
      {"zero UUID", [](Report& r) { r.mac.hardwareUUID = "00000000-0000-0000-0000-000000000000"; }, false},
      {"lowercase UUID", [](Report& r) { r.mac.hardwareUUID = "6b29fc40-ca47-1067-b31d-00dd010662da"; }, true},
      {"no name", [](Report& r) { r.mac.name.reset(); }, true},
      {"empty name", [](Report& r) { r.mac.name = ""; }, true},
      {"blank name", [](Report& r) { r.mac.name = " "; }, false},
      {"Mac without cpu model", [](Report& r) { r.mac.hardware.cpuModel.reset(); }, false},
      {"Mac without screens", [](Report& r) { r.mac.hardware.screens.clear(); }, true},
      {"Mac with 17 screens", [](Report& r) { r.mac.hardware.screens.assign(17, ipadScreen()); }, false},
      {"os version of four numbers", [](Report& r) { r.mac.os.version = "6.1.0.1"; }, false},
      {"os build empty", [](Report& r) { r.mac.os.build = ""; }, false},
      {"app version with suffix", [](Report& r) { r.mac.app.version = "0.1.0-dev.3"; }, true},
      {"app version bad", [](Report& r) { r.mac.app.version = "0.1.0 dev"; }, false},
      {"stage 0", usage(0, Permission::denied, Connection::none, Display::idle), false},
      {"stage 5", usage(5, Permission::granted, Connection::usb, Display::idle), false},
      {"stage 1 granted", usage(1, Permission::granted, Connection::none, Display::idle), false},
      {"stage 1 denied", usage(1, Permission::denied, Connection::none, Display::idle), true},
      {"stage 2 connected", usage(2, Permission::granted, Connection::usb, Display::idle), false},
      {"stage 2 alone", usage(2, Permission::granted, Connection::none, Display::error), true},
      {"streaming at 3", usage(3, Permission::granted, Connection::usb, Display::streaming), false},
      {"streaming denied", usage(4, Permission::denied, Connection::usb, Display::streaming), false},
      {"streaming unconnected", usage(4, Permission::granted, Connection::none, Display::streaming), false},
      {"streaming", usage(4, Permission::granted, Connection::wifi, Display::streaming), true},
      {"32 devices", [](Report& r) { r.devices = distinctIpads(32); }, true},
      {"33 devices", [](Report& r) { r.devices = distinctIpads(33); }, false},
      {"an invalid device", [](Report& r) { r.devices = {ipad(), legacyIpad("zz")}; }, false},
      {"two devices", [](Report& r) { r.devices = {ipad(), legacyIpad()}; }, true},
      {"ids differing in case only",
       [](Report& r) { r.devices = {ipad(), ipad("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")}; }, false},
      {"connected device at stage 2",
       [](Report& r) {
         // The device is connected by USB while the usage reports no connection, and this
         // contradiction is what gets the report refused. The next case has the same usage with a
         // disconnected device and passes.
         r.usage = {2, Permission::granted, Connection::none, Display::idle};
         r.devices = {legacyIpad()};
       },
       false},
      {"disconnected device at stage 2",
       [d = disconnected](Report& r) {
         r.usage = {2, Permission::granted, Connection::none, Display::idle};
         r.devices = {d};
       },
       true},
      {"connected device without a connection",
       [](Report& r) {
         r.usage = {4, Permission::granted, Connection::none, Display::idle};
         r.devices = {ipad()};
       },
       false},
  };
  for (const BodyCase& c : cases) {
    Report r = report();
    c.edit(r);
    auto body = requestBody(r);
    ASSERT_EQ(body.has_value(), c.accepted) << c.name;
    if (body) {
      // The body is the plain encoding, with nothing normalised: a lowercase UUID is sent in
      // lowercase.
      EXPECT_EQ(*body, toJSON(r).dump()) << c.name;
    }
  }
}

// Grows a valid report until its body is exactly `size` bytes: large devices
// first, then small ones, then screens of the Mac, then single characters.
Report reportOfSize(std::size_t size) {
  Report r = report();
  // The name and the cpu model start with one character so that they can grow later. Neither
  // letter needs escaping in JSON, so each character added makes the body exactly one byte longer.
  r.mac.name = "n";
  r.mac.hardware.cpuModel = "c";
  r.mac.hardware.screens.clear();
  auto length = [&] { return toJSON(r).dump().size(); };
  // The extra byte is the comma between two devices in the array.
  auto bytes = [](const Device& d) { return toJSON(d).dump().size() + 1; };
  // Plain iPads cannot fill the body: 32 of them at 352 bytes with comma make 11264 bytes. Texts
  // and screens at their upper limits give a device of about 1400 bytes that is still valid, so
  // the size limit is reached before the device limit.
  Device large = ipad();
  large.name = repeated(128, "n");
  large.os.build = repeated(64, "b");
  large.app->build = repeated(64, "b");
  large.hardware.model = repeated(64, "m");
  large.hardware.cpuModel = repeated(128, "c");
  large.hardware.screens.assign(16, Screen{65536, 65536, 2.0});
  int serial = 0;
  auto add = [&](Device d) {
    // Gives each device its own id, as duplicates would be refused. The new id is as long as the
    // old one, so the size measured before adding stays correct.
    d.id = serialUUID(++serial);
    r.devices.push_back(std::move(d));
  };
  while (r.devices.size() < maxDevices && length() + bytes(large) + 1000 <= size) add(large);
  while (r.devices.size() < maxDevices && length() + bytes(ipad()) + 300 <= size) add(ipad());
  while (r.mac.hardware.screens.size() < 16 && length() + 50 <= size) r.mac.hardware.screens.push_back(ipadScreen());
  while (length() < size && r.mac.name->size() < 128) r.mac.name->push_back('n');
  while (length() < size && r.mac.hardware.cpuModel->size() < 128) r.mac.hardware.cpuModel->push_back('c');
  // The spare bytes in the loops keep the rest fillable. After the small devices at most 651 bytes
  // remain (352 + 300 - 1), while 16 screens of 40 bytes with 15 commas and 127 more characters in
  // each of the two texts can supply 909. A screen adds at most 41 bytes, so the margin of 50
  // prevents overshooting.
  return r;
}

TEST(MacReportBody, SizeLimitIsInclusive) {
  Report exact = reportOfSize(maxBodyBytes);
  // Confirms that the builder hit the size exactly; otherwise the checks below would say nothing
  // about the limit.
  ASSERT_EQ(toJSON(exact).dump().size(), maxBodyBytes);
  ASSERT_LE(exact.devices.size(), maxDevices);
  auto body = requestBody(exact);
  ASSERT_TRUE(body);
  // Spells out the number so that a change of the constant is noticed here: 32 times 1024 bytes.
  EXPECT_EQ(body->size(), 32768u);

  // Differs from the report above by a single byte and keeps to the other rules, so the refusal
  // can be put down to the size.
  Report over = reportOfSize(maxBodyBytes + 1);
  ASSERT_EQ(toJSON(over).dump().size(), maxBodyBytes + 1);
  EXPECT_FALSE(requestBody(over));
}

// ---- reply check -----------------------------------------------------------

TEST(MacReportReply, AcceptedOnlyWhenTheServiceConfirmsThisMac) {
  const std::string uuid = "6B29FC40-CA47-1067-B31D-00DD010662DA";
  // A confirmation needs an object with "ok" being the boolean true, this Mac's UUID in any letter
  // case and a non-empty text in "received_at". The values 1 and "true" do not count as true, and
  // further members are ignored. An absent body is treated like an unreadable one.
  struct {
    std::optional<std::string> body;
    bool accepted;
  } cases[] = {
      {R"({"ok":true,"hardware_uuid":"6b29fc40-ca47-1067-b31d-00dd010662da","received_at":"x"})", true},
      {R"({"received_at":"2026-12-18T23:00:00Z","ok":true,"hardware_uuid":"6B29FC40-CA47-1067-B31D-00DD010662DA","n":1})",
       true},
      {R"({"ok":true,"hardware_uuid":"6b29fc40-ca47-1067-b31d-00dd010662da","received_at":""})", false},
      {R"({"hardware_uuid":"6b29fc40-ca47-1067-b31d-00dd010662da","received_at":"x"})", false},
      {R"({"ok":false,"hardware_uuid":"6b29fc40-ca47-1067-b31d-00dd010662da","received_at":"x"})", false},
      {R"({"ok":1,"hardware_uuid":"6b29fc40-ca47-1067-b31d-00dd010662da","received_at":"x"})", false},
      {R"({"ok":"true","hardware_uuid":"6b29fc40-ca47-1067-b31d-00dd010662da","received_at":"x"})", false},
      {R"({"ok":true,"hardware_uuid":"7b29fc40-ca47-1067-b31d-00dd010662da","received_at":"x"})", false},
      {R"({"ok":true,"received_at":"x"})", false},
      {R"({"ok":true,"hardware_uuid":"6b29fc40-ca47-1067-b31d-00dd010662da","received_at":5})", false},
      {R"([{"ok":true,"hardware_uuid":"6b29fc40-ca47-1067-b31d-00dd010662da","received_at":"x"}])", false},
      {"not json", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted(c.body, uuid), c.accepted) << c.body.value_or("<none>");
}

}  // namespace
}  // namespace mirava::MacReportProtocol

/*
 * Pins down the default policy and its JSON form, the overlay of stored settings, the limits and
 * error order of validation, and placeholder expansion. The two table tests run their rows through
 * one loop and name the failing row in the message. Expected error texts are written out in full,
 * so rewording a message in the code means changing it here too.
 */
#include "internal/watermark/config.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/json.h"

namespace zivudez::watermark {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Config, DefaultPolicy) {
  Config c = Default();
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.text, "КОНФИДЕНЦИАЛЬНО · {{user}}");
  EXPECT_EQ(c.opacity, 0.15);
  EXPECT_EQ(c.angle, 45);
  EXPECT_EQ(c.font_size, 32);
  EXPECT_EQ(c.version, "");
  // The default has to pass validation itself, since the validation table below starts from it.
  EXPECT_TRUE(Validate(c));
  // The empty version is left out of the JSON, and the encoder ends its output with a line feed.
  EXPECT_EQ(base::EncodeJSON(base::ToJson(c)),
            "{\"enabled\":false,\"text\":\"КОНФИДЕНЦИАЛЬНО · {{user}}\",\"opacity\":0.15,\"angle\":45,"
            "\"font_size\":32}\n");
}

TEST(Config, StoredSettingOverlaysDefault) {
  Config c = Default();
  // Only the keys present in the JSON are replaced; text and font size, absent here, must keep
  // their defaults.
  ASSERT_TRUE(base::Overlay(R"({"enabled":true,"angle":-30,"version":"v7"})", c));
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.angle, -30);
  EXPECT_EQ(c.version, "v7");
  EXPECT_EQ(c.text, Default().text);
  EXPECT_EQ(c.font_size, 32);
}

TEST(Config, Validate) {
  const std::string text_error = "текст watermark должен содержать от 1 до 1024 байт";
  const std::string control_error = "управляющие символы в тексте запрещены";
  const std::string opacity_error = "непрозрачность должна быть от 0.05 до 0.8";
  const std::string angle_error = "угол должен быть от -90 до 90";
  const std::string size_error = "размер шрифта должен быть от 8 до 100";
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(Config&);
    std::string want;  // empty: valid
  };
  // Limits are tried on both sides, such as angle 90 and 91. "Ж" is two bytes, so 512 of them make
  // exactly 1024 and the added full stop makes 1025. Rows named "checked before" break two rules
  // at once and expect the message of the earlier check.
  const Case cases[] = {
      {"1024 bytes", [](Config& c) { c.text = std::string(1024, 'a'); }, ""},
      {"1025 bytes", [](Config& c) { c.text = std::string(1025, 'a'); }, text_error},
      {"1024 bytes of Cyrillic", [](Config& c) { c.text = Repeat("Ж", 512); }, ""},
      {"1025 bytes of Cyrillic", [](Config& c) { c.text = Repeat("Ж", 512) + "."; }, text_error},
      {"empty", [](Config& c) { c.text = ""; }, text_error},
      {"ASCII white space", [](Config& c) { c.text = " \n  \n"; }, text_error},
      {"Unicode white space", [](Config& c) { c.text = "\u00a0\u3000\u2003"; }, text_error},
      {"two lines", [](Config& c) { c.text = "СЕКРЕТНО\n{{user}}"; }, ""},
      {"tab", [](Config& c) { c.text = "a\tb"; }, control_error},
      {"carriage return", [](Config& c) { c.text = "a\r\nb"; }, control_error},
      {"delete", [](Config& c) { c.text = "a\x7f"; }, control_error},
      {"C1 control", [](Config& c) { c.text = "a\u0085b"; }, control_error},
      {"C1 control at 159", [](Config& c) { c.text = "a\u009fb"; }, control_error},
      {"160 is no control", [](Config& c) { c.text = "a\u00a0b"; }, ""},
      {"text checked before opacity", [](Config& c) { c.text = ""; c.opacity = 2; }, text_error},
      {"opacity 0.05", [](Config& c) { c.opacity = 0.05; }, ""},
      {"opacity 0.8", [](Config& c) { c.opacity = 0.8; }, ""},
      {"opacity 0.04", [](Config& c) { c.opacity = 0.04; }, opacity_error},
      {"opacity 0.81", [](Config& c) { c.opacity = 0.81; }, opacity_error},
      {"opacity checked before angle", [](Config& c) { c.opacity = 0; c.angle = 100; }, opacity_error},
      {"angle -90", [](Config& c) { c.angle = -90; }, ""},
      {"angle 90", [](Config& c) { c.angle = 90; }, ""},
      {"angle -91", [](Config& c) { c.angle = -91; }, angle_error},
      {"angle 91", [](Config& c) { c.angle = 91; }, angle_error},
      {"angle checked before size", [](Config& c) { c.angle = 91; c.font_size = 0; }, angle_error},
      {"font size 8", [](Config& c) { c.font_size = 8; }, ""},
      {"font size 100", [](Config& c) { c.font_size = 100; }, ""},
      {"font size 7", [](Config& c) { c.font_size = 7; }, size_error},
      {"font size 101", [](Config& c) { c.font_size = 101; }, size_error},
      {"disabled with empty text", [](Config& c) { c.enabled = false; c.text = ""; }, text_error},
  };
  for (const Case& tc : cases) {
    // A fresh valid policy for each row, so that only the row's own change can make it fail.
    Config c = Default();
    // Set before the row's change, so that the last row can switch the policy off again and show
    // that a disabled one is still checked.
    c.enabled = true;
    tc.change(c);
    base::Status st = Validate(c);
    if (tc.want.empty()) {
      EXPECT_TRUE(st) << tc.name << ": " << st.error().message();
    } else {
      // Has to be an ASSERT: the next line reads the error, which exists only on failure. It ends
      // the whole test, so later rows do not run.
      ASSERT_FALSE(st) << tc.name;
      EXPECT_EQ(st.error().message(), tc.want) << tc.name;
    }
  }
}

TEST(Config, ExpandText) {
  // The .987 shows that the fraction is dropped, not rounded: the expected date still ends in 40Z.
  auto now = base::ParseTime("2026-12-15T06:09:40.987Z");
  // Stops the test before *now is dereferenced below if the time did not parse.
  ASSERT_TRUE(now);
  const std::string job = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text, want;
  };
  // Covers repeated placeholders, unknown or unfinished ones that stay as written, and an extra
  // pair of braces, of which the outer ones survive around the owner.
  const Case cases[] = {
      {"КОНФИДЕНЦИАЛЬНО · {{user}}", "КОНФИДЕНЦИАЛЬНО · ivan@corp.example"},
      {"{{job}}", job},
      {"{{date}}", "2026-12-15T06:09:40Z"},
      {"{{user}}{{user}} {{job}}", "ivan@corp.example" "ivan@corp.example " + job},
      {"no placeholders {{other}} {user} {{user", "no placeholders {{other}} {user} {{user"},
      {"{{{user}}}", "{ivan@corp.example}"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ExpandText(tc.text, "ivan@corp.example", job, *now), tc.want) << tc.text;
  }
  // One pass: a value that looks like a placeholder is printed as it is.
  EXPECT_EQ(ExpandText("{{user}} {{job}}", "{{job}}", job, *now), "{{job}} " + job);
}

}  // namespace
}  // namespace zivudez::watermark

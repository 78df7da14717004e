// SPDX-License-Identifier: Apache-2.0
#include "settings/number_fields.h"

#include <cstdint>
#include <string_view>

#include "stores/catalogue.h"
#include "vq_number.h"
#include "vq_setting_ranges.h"

namespace velkorcon {
namespace {

// Checks a number field's text against the range table and words the refusal: SettingFieldTakes
// settles empty text itself and leaves the rest to SettingFieldAccepts, while SettingFieldRefusal
// looks the range up again for its message.
void Fill(std::string& text, std::string_view mark, const std::string& value) {
  const size_t at = text.find(mark);
  if (at != std::string::npos) text.replace(at, mark.size(), value);
}

}  // namespace

bool SettingFieldAccepts(const char* setting, const std::string& text) {
  if (text.empty()) return true;
  const vq::SettingRange* range = setting != nullptr ? vq::FindSettingRange(setting) : nullptr;
  // A null or unlisted name has no bounds to check against, so non-empty text is refused.
  if (range == nullptr) return false;
  int64_t value = 0;
  return vq::ParseNumber(text, range->min, range->max, &value);
}

bool SettingFieldTakes(const char* setting, const std::string& text, const std::string& stored) {
  // Decided here because SettingFieldAccepts takes empty text whatever is stored: with "5" stored,
  // "" must answer false.
  if (text.empty()) return stored.empty();
  return SettingFieldAccepts(setting, text);
}

std::string SettingFieldRefusal(const std::string& label, const char* setting) {
  const vq::SettingRange* range = setting != nullptr ? vq::FindSettingRange(setting) : nullptr;
  std::string text = Tr("{field}: enter a whole number from {min} to {max}.");
  // Filled after translation, so a translation may reorder the marks; Fill skips one it lacks.
  Fill(text, "{field}", label);
  Fill(text, "{min}", range != nullptr ? std::to_string(range->min) : "?");
  Fill(text, "{max}", range != nullptr ? std::to_string(range->max) : "?");
  return text;
}

}  // namespace velkorcon

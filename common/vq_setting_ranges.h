// SPDX-License-Identifier: Apache-2.0
// vq_setting_ranges.h - the range of every number setting of the library.
// The library's reading of a setting and the graphical console's field for
// it take their bounds from here, so a value a page accepts is a value the
// library uses.
#ifndef VQ_SETTING_RANGES_H
#define VQ_SETTING_RANGES_H

#include <cstdint>
#include <string_view>

namespace vq {

struct SettingRange {
  const char* name;
  int64_t min;
  int64_t max;
  // Log levels take only the levels the log knows, inside [min, max].
  bool log_level;
};

inline constexpr SettingRange kSettingRanges[] = {
    {"HSM_LOG_LEVEL", -1, 1000, true},
    {"HSM_LIB_LOGLEVEL", -1, 1000, true},
    {"HSM_MAX_SOCKET_RETRIES", 0, 16, false},
    {"HSM_MAX_CONNECT_RETRIES", 0, 16, false},
    {"HSM_SEND_TIMEOUT", 0, INT32_MAX, false},
    {"HSM_RECV_TIMEOUT", 0, INT32_MAX, false},
    {"HSM_CONNECT_TIMEOUT", 0, INT32_MAX, false},
    {"HSM_PIX_POOL_MAX_HANDLES", 0, INT32_MAX, false},
    {"HSM_PIX_POOL_IDLE_TTL", 0, INT32_MAX, false},
    {"HSM_VS_TIMEOUT", 0, INT32_MAX, false},
    {"HSM_BALANCE_SUSPEND_TIME", 0, INT32_MAX, false},
    {"HSM_LB_FILE_REFRESH_INTERVAL", 0, INT32_MAX, false},
    {"HSM_SESSION_CACHE_TIMEOUT", 0, INT32_MAX, false},
};

// The TCP port of an HSM, wherever a program's own settings name one.
inline constexpr SettingRange kPortRange = {"port", 1, 65535, false};

// The row of the setting named name (its current HSM_ name), or nullptr.
constexpr const SettingRange* FindSettingRange(std::string_view name) {
  for (const SettingRange& r : kSettingRanges)
    if (name == r.name) return &r;
  return nullptr;
}

}  // namespace vq

#endif  // VQ_SETTING_RANGES_H

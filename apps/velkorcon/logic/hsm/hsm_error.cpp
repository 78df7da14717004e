// SPDX-License-Identifier: Apache-2.0
#include "hsm/hsm_error.h"

#include <atomic>
#include <cctype>
#include <cstring>

#include "stores/settings_store.h"
#include "hsm/user_interaction.h"
#include "velkor.h"

namespace velkorcon {
namespace {

constexpr const char* kLibraryCodesPath = "/hsm/local_ops/lib_codes_pt_BR/#";
constexpr const char* kHsmCodesPath = "/hsm/local_ops/hsm_codes_pt_BR/#";
constexpr int kFirstHsmCode = 5000;

std::atomic<HsmErrorPresenter> g_presenter{nullptr};

// A host name or address with an optional port: anything else in the
// setting would let it choose more of the link than its host.
bool IsUsableHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (unsigned char c : host) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':')) return false;
  }
  return true;
}

// The anchor is written by the caller; only the characters of a code pass.
std::string AnchorText(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-') out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

std::string HsmErrorLink(int code, const std::string& code_text) {
  const std::string host = ReadGeneralSetting(kDocumentationHostKey);
  if (!IsUsableHost(host)) return std::string();
  if (code >= kFirstHsmCode) return "https://" + host + kHsmCodesPath + AnchorText(code_text);
  return "https://" + host + kLibraryCodesPath + std::to_string(code);
}

HsmErrorText DescribeHsmError(int code, const std::string& code_text) {
  // The library writes at most 44 and 62 bytes; the buffers stay generous.
  char name[2048] = {};
  char description[2048] = {};
  DGetErrorString(code, name, description);
  HsmErrorText out;
  out.name = name;
  const bool listed = std::strcmp(name, "NOT_LISTED_ERROR") != 0;
  out.description = Tr("Error Code: ") + (listed ? std::to_string(code) : code_text) +
                    Tr("\nError Description: ") + description;
  out.link = HsmErrorLink(code, code_text);
  return out;
}

void SetHsmErrorPresenter(HsmErrorPresenter presenter) { g_presenter.store(presenter); }

void ReportHsmError(const std::string& message, int code, const std::string& code_text) {
  if (HsmErrorPresenter presenter = g_presenter.load(); presenter != nullptr) {
    presenter(message, code, code_text);
    return;
  }
  const HsmErrorText text = DescribeHsmError(code, code_text);
  Ui().ShowMessage(text.link.empty() ? text.description : text.description + "\n" + text.link, Tr(kHsmErrorTitle),
                   MessageKind::kError);
}

}  // namespace velkorcon

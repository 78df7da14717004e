// SPDX-License-Identifier: Apache-2.0
// test_catalogue.h - a translation catalogue of a test's own, in memory,
// installed as the toolkit's for the object's life (none is left after it):
// every lookup of the console (Tr, _(), wxGetTranslation) then reads it.
//
//   vq_test::TestCatalogue catalogue({{"Wrong Password", "Senha errada"}});
//   EXPECT_EQ(velkorcon::Tr("Wrong Password"), "Senha errada");
#ifndef VQ_TESTS_SUPPORT_TEST_CATALOGUE_H
#define VQ_TESTS_SUPPORT_TEST_CATALOGUE_H

#include <wx/arrstr.h>
#include <wx/translation.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace vq_test {

class TestCatalogue {
 public:
  // English text -> its translation, both UTF-8.
  explicit TestCatalogue(const std::map<std::string, std::string>& texts) : mo_(MoFile(texts)) {
    auto* translations = new wxTranslations;
    translations->SetLoader(new Loader(mo_));
    translations->SetLanguage("pt_BR");
    translations->AddCatalog("test");
    wxTranslations::Set(translations);
  }
  ~TestCatalogue() { wxTranslations::Set(nullptr); }
  TestCatalogue(const TestCatalogue&) = delete;
  TestCatalogue& operator=(const TestCatalogue&) = delete;

 private:
  class Loader final : public wxTranslationsLoader {
   public:
    explicit Loader(const std::string& mo) : mo_(mo) {}
    wxMsgCatalog* LoadCatalog(const wxString& domain, const wxString&) override {
      char* copy = static_cast<char*>(std::malloc(mo_.size()));
      std::memcpy(copy, mo_.data(), mo_.size());
      return wxMsgCatalog::CreateFromData(wxScopedCharBuffer::CreateOwned(copy, mo_.size()), domain);
    }
    wxArrayString GetAvailableTranslations(const wxString&) const override {
      wxArrayString languages;
      languages.Add("pt_BR");
      return languages;
    }

   private:
    std::string mo_;
  };

  // The GNU message catalogue layout: header, the two tables of (length,
  // offset) sorted by original text, then the texts, NUL-terminated.
  static std::string MoFile(std::map<std::string, std::string> texts) {
    texts[""] = "Content-Type: text/plain; charset=UTF-8\n";
    const uint32_t count = static_cast<uint32_t>(texts.size());
    const uint32_t originals = 28;
    const uint32_t translations = originals + 8 * count;
    uint32_t at = translations + 8 * count;
    std::string head, tables_o, tables_t, strings;
    auto put = [](std::string* out, uint32_t value) {
      for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    for (uint32_t v : {0x950412deu, 0u, count, originals, translations, 0u, 0u}) put(&head, v);
    for (const auto& [english, _] : texts) {
      put(&tables_o, static_cast<uint32_t>(english.size()));
      put(&tables_o, at + static_cast<uint32_t>(strings.size()));
      strings += english;
      strings.push_back('\0');
    }
    for (const auto& [_, translated] : texts) {
      put(&tables_t, static_cast<uint32_t>(translated.size()));
      put(&tables_t, at + static_cast<uint32_t>(strings.size()));
      strings += translated;
      strings.push_back('\0');
    }
    return head + tables_o + tables_t + strings;
  }

  std::string mo_;
};

}  // namespace vq_test

#endif

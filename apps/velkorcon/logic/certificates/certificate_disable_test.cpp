// SPDX-License-Identifier: Apache-2.0
// The certificates page's Disable against the kinds of file a provider's
// file can be and the rights a plain user has: it never waits, never
// replaces what is no regular file, and says each failure in one box with
// what now exists.
#include "certificates/certificate_disable.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "own_user_namespace.h"
#include "stores/csp_config.h"
#include "stores/settings_store.h"
#include "test_cert_builder.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

using vq_test::ReadWholeFile;

// The personal store's file of a certificate: its SHA-1 in lower-case
// hexadecimal, ".der".
std::string StoreFileName(const std::vector<uint8_t>& der) {
  // SHA-1 gives 20 bytes, so the name is 40 hexadecimal digits before the extension.
  unsigned char hash[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), hash);
  static const char kDigits[] = "0123456789abcdef";
  std::string name;
  // The high four bits come first: a byte 0xA7 adds "a7".
  for (unsigned char b : hash) name += {kDigits[b >> 4], kDigits[b & 15]};
  return name + ".der";
}

class CertificateDisableTest : public vq_test::ConsoleEnvTest {};

// Each row in a child that is a plain user without capabilities (mode bits
// then count whoever runs the tests): the Disable's outcome, whether the
// copy and the file are as they were, and its one box, the row's folder
// written as <dir>.
TEST_F(CertificateDisableTest, EachFileKindIsSaidAndNothingIsLeftHalfDone) {
  // The entry c1 stands between another entry and a comment line, so one put back at the end of
  // the section would not compare equal to this text.
  const std::string file = "[general]\nhost=10.0.0.7\n[containers]\nother=o;o\nc1 = k1;k1\n; mine\n";
  // The same text less the c1 line alone: a removal that also lost the comment or moved a line
  // matches neither string and is told as "file changed".
  const std::string without_c1 = "[general]\nhost=10.0.0.7\n[containers]\nother=o;o\n; mine\n";
  struct Row {
    const char* name;
    const char* container;
    const char* address;  // the page's: the provider's host, which a FIFO does not give
    // Makes the row's fault on the provider's file `ini`, its folder and the
    // store's folder; mended after the Disable.
    std::function<void(const std::string& ini, const std::string& store)> spoil;
    // Runs before the file is compared, so it must leave a replaced file in place for the
    // comparison to see.
    std::function<void(const std::string& ini, const std::string& store)> mend;
  };
  auto none = [](const std::string&, const std::string&) {};
  // Cuts at the last slash: "/a/b.ini" gives "/a".
  auto folder_of = [](const std::string& path) { return path.substr(0, path.rfind('/')); };
  // The rows run in this order, and the expected text at the end lists them in the same order. A
  // folder of mode 0500 can still be entered and read, but nothing in it can be created, renamed
  // or deleted.
  const Row rows[] = {
      {"plain", "c1", "10.0.0.7", none, none},
      {"no entry of the container", "c9", "10.0.0.7", none, none},
      {"FIFO",
       "c1",
       "",
       [](const std::string& ini, const std::string&) {
         ::rename(ini.c_str(), (ini + ".aside").c_str());
         ::mkfifo(ini.c_str(), 0600);
       },
       [](const std::string& ini, const std::string&) {
         // Only a FIFO that is still there is swapped back for the file set aside. Had the Disable
         // put a regular file in its place, that file stays and is what the row compares.
         struct stat st {};
         if (::lstat(ini.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
         ::unlink(ini.c_str());
         ::rename((ini + ".aside").c_str(), ini.c_str());
       }},
      {"unreadable", "c1", "10.0.0.7", [](const std::string& ini, const std::string&) { ::chmod(ini.c_str(), 0200); },
       [](const std::string& ini, const std::string&) { ::chmod(ini.c_str(), 0600); }},
      {"read-only folder", "c1", "10.0.0.7",
       [folder_of](const std::string& ini, const std::string&) { ::chmod(folder_of(ini).c_str(), 0500); },
       [folder_of](const std::string& ini, const std::string&) { ::chmod(folder_of(ini).c_str(), 0700); }},
      {"copy not deleted", "c1", "10.0.0.7", [](const std::string&, const std::string& store) { ::chmod(store.c_str(), 0500); },
       [](const std::string&, const std::string& store) { ::chmod(store.c_str(), 0700); }},
      {"dangling link", "c1", "10.0.0.7",
       [](const std::string& ini, const std::string&) {
         ::rename(ini.c_str(), (ini + ".aside").c_str());
         ::symlink((ini + ".gone/x").c_str(), ini.c_str());
       },
       [](const std::string& ini, const std::string&) {
         // readlink writes no terminator; the zeroed array and the one byte held back supply it.
         char target[512] = {};
         // On anything but a link readlink fails, so a file written over the link stays to be
         // compared. The target itself is not used.
         if (::readlink(ini.c_str(), target, sizeof target - 1) <= 0) return;
         ::unlink(ini.c_str());
         ::rename((ini + ".aside").c_str(), ini.c_str());
       }},
  };
  vq_test::CertSpec spec;
  spec.subject = {{"CN", "Linked"}};
  // Made outside the child because the expected text below needs the same bytes for the name of
  // the store's file.
  const std::vector<uint8_t> der = vq_test::MakeCert(spec, vq_test::TestRsaKey());
  // The child's work comes back as one string. An early return gives its reason instead of the
  // rows, and the comparison at the end then fails showing it.
  const std::string seen = vq_test::InOwnUserNamespace([&] {
    // A FIFO read that waited would end the child here, failing the test.
    ::alarm(60);
    // Version 3 of the header takes two data structs, for 64 capability bits; pid 0 means the
    // calling thread. All sets zero drops the override that would let root pass the mode bits.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct no_capabilities[2] = {};
    if (::syscall(SYS_capset, &header, no_capabilities) != 0) return std::string("capabilities kept");
    // An array and not a pointer to a literal, as mkdtemp writes the folder's name over the X's.
    char tmpl[] = "/tmp/vq_disable_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::string("no folder");
    const std::string dir = tmpl;
    ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    ::setenv("HSM_MACHINE_CONFIG_DIR", (dir + "/machine").c_str(), 1);
    // Closed and opened again after the variables are set, before the provider's path is asked
    // for.
    CloseSettingsStore();
    InitSettingsStore();
    const std::string ini = GetCspIniPath();
    const std::string store_dir = dir + "/store";
    std::string out;
    for (const Row& row : rows) {
      if (!MakeFolderPath(GetCspConfigDir())) return std::string("no provider folder");
      // Each row starts from the full text, whatever the row before it removed.
      vq_test::WriteWholeFile(ini, file);
      std::unique_ptr<CertStore> store = vq::platform::OpenFolderCertStore(store_dir);
      StoredCertificate stored;
      if (!store->Add(der, vq::platform::AddDisposition::kUseExisting, &stored)) return std::string("no copy");
      // The fault comes after the file and the copy are written: in a store folder of mode 0500
      // the copy could not be added.
      row.spoil(ini, store_dir);
      const DisableOutcome outcome =
          DisableCertificate(store.get(), stored.thumbprint, "k1", row.container, row.address);
      // Mended before anything is looked at, since a file of mode 0200 could not be read back for
      // the comparison.
      row.mend(ini, store_dir);
      const bool copy_kept = !store->Enumerate().empty();
      const std::string now = ReadWholeFile(ini);
      std::string error = outcome.error;
      // The search goes on from the same place: "<dir>" does not hold the folder's path, so the
      // loop ends.
      for (size_t at = error.find(dir); at != std::string::npos; at = error.find(dir, at))
        error.replace(at, dir.size(), "<dir>");
      // "File as it was" means equal to the last byte. For "copy not deleted" that shows c1 back
      // on its own line after the first step had removed it.
      out += std::string(row.name) + ": " + (outcome.disabled ? "disabled" : "not disabled") +
             (outcome.container_gone ? ", container gone" : "") + (copy_kept ? ", copy kept" : ", copy gone") +
             (now == file ? ", file as it was" : now == without_c1 ? ", entry removed" : ", file changed") +
             (outcome.notes.empty() ? "" : ", notes: " + outcome.notes) + (error.empty() ? "" : "\n" + error) + "\n";
      // Takes away the copy that a refused Disable kept, so that the next row adds its own.
      store->Delete(stored.thumbprint);
    }
    CloseSettingsStore();
    const std::string cmd = "rm -rf '" + dir + "'";
    // The result is dropped: a folder left behind does not fail the test.
    [[maybe_unused]] int rc = std::system(cmd.c_str());
    return out;
  });
  // For the rows with an address; the FIFO row passes none, so its sentence is written out below
  // without the HSM.
  const std::string failed = "Disabling the certificate of the key k1 on the HSM 10.0.0.7 failed: ";
  const std::string ini_path = "<dir>/config/VelkorNetworks/velkor_hsm_csp.ini";
  const std::string unchanged =
      "Nothing was changed: the certificate stays in the personal store, linked to its key.";
  // The dangling link counts as a file without the entry: nothing is dropped, the copy is deleted
  // and the outcome is a full Disable, as for c9, which the file does not name.
  EXPECT_EQ(seen,
            "plain: disabled, container gone, copy gone, entry removed\n"
            "no entry of the container: disabled, container gone, copy gone, file as it was\n"
            "FIFO: not disabled, copy kept, file as it was\n"
            "Disabling the certificate of the key k1 failed: the provider's file could not be read to drop the container c1.\n\nThe file " + ini_path +
                " could not be read: not a regular file.\n\n" + unchanged +
                "\n"
                "unreadable: not disabled, copy kept, file as it was\n" +
                failed + "the provider's file could not be read to drop the container c1.\n\nThe file " + ini_path +
                " could not be read: Permission denied.\n\n" + unchanged +
                "\n"
                "read-only folder: not disabled, copy kept, file as it was\n" +
                failed + "the provider's file could not drop the container c1.\n\nThe file " + ini_path +
                " could not be written: Permission denied.\n\n" + unchanged +
                "\n"
                "copy not deleted: not disabled, copy kept, file as it was\n" +
                failed + "the store could not write <dir>/store/" + StoreFileName(der) +
                ": Permission denied.\n\n" + unchanged +
                "\n"
                "dangling link: disabled, container gone, copy gone, file as it was\n");
}

}  // namespace
}  // namespace velkorcon

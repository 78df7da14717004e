// SPDX-License-Identifier: Apache-2.0
// permissions.cpp - permissions the logged-in user grants on its own
// objects, the trustee and truster lists, and the password-protected backup
// of one object to a local file and its restore.
#include "screens/keys/permissions.h"
#include "screens/owners.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "held_step.h"
#include "screens/keys/object_info.h"
#include "screens/keys/key_attributes.h"
#include "vq_alg_helper.h"

namespace {

// Lets a user grant or remove another user's access to its objects, list trust relations, and back
// up or restore one object through a password-protected local file. Grant and removal share one
// path: the user's whole access word is read, the object-permission bits in it are replaced, and
// the whole word is written back, so a failed read must stop the operation. Calls that change the
// HSM run inside a HeldStep whose text says what may have happened if no answer came. Backup
// settles object, password and target file before it asks the HSM for data, and restore checks its
// file before it asks for the password.
constexpr size_t kUserField = 17;   // up to 16 characters
constexpr size_t kNameField = 50;   // up to 49 bytes, the object name field
constexpr size_t kPathField = kLocalPathField;
// The four bits asked for or named here (0x1, 0x2, 0x4, 0x8) plus 0x400. No question here sets
// 0x400, so a grant clears it just as a removal does.
constexpr DWORD kObjPermissionBits = 0x40F;
// Serves both as the size of the backup buffer and as the capacity announced to the HSM call; the
// two must stay equal.
constexpr DWORD kBackupBlobMax = 4096;
constexpr int kBackupPwdField = 33;  // up to 32 characters
constexpr size_t kBackupPwdMin = 8;

// Zeroes a password buffer on every way out.
// Writes the user's access word with the object-permission group replaced.
int SendUserAcl(HSESSIONCTX session, const char* user, DWORD acl) {
  USER_INFO info;
  memset(&info, 0, sizeof(info));
  // At most 16 characters are copied and no terminator, which comes from the memset above.
  memcpy(info.szUserId, user, strnlen(user, kUserField - 1));
  // The word is written whole, so the caller has to pass the user's other bits along unchanged.
  info.dwAuthMask = acl;
  return DSetUserParam(session, 2, reinterpret_cast<BYTE*>(&info), sizeof(info), 0);
}

// The access word of the named user. A failure is reported: writing a word
// built from 0 would take away every permission the user holds.
int ReadUserAcl(HSESSIONCTX session, char* user, DWORD* acl) {
  *acl = 0;
  const int rv = DGetUserAcl(session, user, acl);
  if (rv != 0) PrintLibErrorLine("Error retrieving user acl.", rv);
  return rv;
}

// The permissions asked for a grant. "Create/Read" and "Delete/Read" bring
// read access with them, which is why "Read" is asked only when neither was
// chosen.
DWORD AskObjPermissionMask() {
  DWORD mask = 0;
  printf("\n\n%s: \n\n", "Permissions");
  // Answering yes here and to the next question gives 0x4 | 0x2 | 0x1 = 0x7.
  if (YesNoPostfixed("Create/Read", 0) == 1) mask |= 0x4 | 0x2;
  if (YesNoPostfixed("Delete/Read", 0) == 1) mask |= 0x1 | 0x2;
  // 0x5 is Create plus Delete. With either set, the && stops before the question is put.
  if ((mask & 0x5) == 0 && YesNoPostfixed("Read", 0) == 1) mask |= 0x2;
  if (YesNoPostfixed("Update", 0) == 1) mask |= 0x8;
  return mask;
}

// Called back by DListUserTrusts. The final call carries no row and prints nothing. The column
// order, 0x4, 0x1, 0x2, 0x8, has to match the header of PrintTrustTable.
int PrintTrustRow(char* user, DWORD permission, void*, BOOL final_call) {
  if (final_call) return 0;
  auto yes = [permission](DWORD bit) { return (permission & bit) != 0 ? "yes" : "no"; };
  printf("%-39s%-10s%-10s%-10s%-10s\n", user != nullptr ? user : "", yes(0x4), yes(0x1), yes(0x2), yes(0x8));
  return 0;
}

// The trustees (type 2) or trusters (type 1) of a user, as a table.
int PrintTrustTable(HSESSIONCTX session, char* user, BYTE type, const char* heading) {
  char header[128];
  const int len = snprintf(header, sizeof(header), "%-39s%-10s%-10s%-10s%-10s\n", heading, "Create", "Delete",
                           "Read", "Update");
  printf("%s", header);
  // The header is 39 + 4 * 10 = 79 characters and a newline, so len is 80 and the rule gets 79
  // signs, as wide as the columns.
  printf("%s\n", std::string(static_cast<size_t>(len > 0 ? len - 1 : 0), '=').c_str());
  return DListUserTrusts(session, user, type, PrintTrustRow, session);
}

}  // namespace

// Collects the names first because the separator depends on how many follow: with three names, the
// second is preceded by a comma and the third by "and". Bits without a name are passed over.
void PrintGrantedObjPermissions(const char* own_user, const char* other_user, DWORD mask) {
  printf("\n%s", "Permissions");
  std::vector<const char*> names;
  if ((mask & 0x4) != 0) names.push_back("Create");
  if ((mask & 0x1) != 0) names.push_back("Delete");
  if ((mask & 0x2) != 0) names.push_back("Read");
  if ((mask & 0x8) != 0) names.push_back("Update");
  if (names.empty()) {
    printf(" None");
  } else {
    printf(" ");
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) printf("%s", i + 1 == names.size() ? " and " : ", ");
      printf("%s", names[i]);
    }
  }
  printf(" %s'%s' %s'%s'.\n", "on keys/objects of user ", own_user, "successfully granted to user ", other_user);
}

// A grant replaces the earlier object permissions and does not add to them: answering no to every
// question writes the word with all of those bits cleared.
int ObjSubPermissionsOptAdd(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char user[kUserField] = {};
  int rv = AskName("User name: ", user, sizeof(user));
  if (rv != 0) return rv;
  DWORD acl = 0;
  rv = ReadUserAcl(session, user, &acl);
  if (rv != 0) return rv;
  const DWORD mask = AskObjPermissionMask();
  // Has to come before the write: answers missing because the input ended must not be taken for a
  // mask the user chose.
  if (CancelledAtEndOfInput()) return 1;
  HeldStep step(std::string("The permissions of user '") + user +
                "' may have been changed: the console was ended before the HSM answered. Check the user's "
                "permissions.");
  // With acl 0x1401 and mask 0x6, the group bits 0x401 are dropped, 0x1000 is kept and 0x1006 is
  // written.
  rv = step.Run([&] { return SendUserAcl(session, user, (acl & ~kObjPermissionBits) | mask); });
  if (rv != 0) {
    PrintLibErrorLine("Error adding permission.", rv);
    PrintMayHaveLine(rv, "The permissions of user", user,
        "may have been changed: the connection ended before the HSM answered. Check the user's permissions.");
    return rv;
  }
  // Names the bits just asked for, not the user's whole access word.
  PrintGrantedObjPermissions(GetUserId(), user, mask);
  return 0;
}

int ObjSubPermissionsOptRemove(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char user[kUserField] = {};
  int rv = AskName("User name: ", user, sizeof(user));
  if (rv != 0) return rv;
  DWORD acl = 0;
  rv = ReadUserAcl(session, user, &acl);
  if (rv != 0) return rv;
  HeldStep step(std::string("The permissions of user '") + user +
                "' may have been removed: the console was ended before the HSM answered. Check the user's "
                "permissions.");
  // Same write as a grant with an empty mask: 0x1401 becomes 0x1000, so permissions outside the
  // group survive.
  rv = step.Run([&] { return SendUserAcl(session, user, acl & ~kObjPermissionBits); });
  if (rv != 0) {
    PrintLibErrorLine("Error removing permission.", rv);
    PrintMayHaveLine(rv, "The permissions of user", user,
        "may have been removed: the connection ended before the HSM answered. Check the user's permissions.");
    return rv;
  }
  printf("\n%s'%s' %s'%s' %s\n", "Permissions to user ", user, "keys/objects of user ", GetUserId(),
         "successfully removed.");
  return 0;
}

int ObjSubPermissionsOptListTrustees(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char user[kUserField] = {};
  // The list call takes a writable name, hence the copy; the zeroed last byte keeps it terminated.
  strncpy(user, GetUserId(), sizeof(user) - 1);
  const int rv = PrintTrustTable(session, user, USER_TRUST_TRUSTEES, "Trustee");
  if (rv != 0) PrintLibErrorLine("Error listing users.", rv);
  return rv;
}

int ObjSubPermissionsOptListTrusters(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char user[kUserField] = {};
  strncpy(user, GetUserId(), sizeof(user) - 1);
  const int rv = PrintTrustTable(session, user, USER_TRUST_TRUSTERS, "Truster");
  if (rv != 0) PrintLibErrorLine("Error listing users.", rv);
  return rv;
}

// The order limits what a failure can leave behind: the object is opened first, then the password
// is taken, then the target file is opened, and only then does the HSM produce the backup, which
// is written and committed.
int ObjOptBackup(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  const char* warning[] = {"Warning", "\n", "The generated key backup can only be restored in HSMs that were",
                           "activated with the same Server Master Key (SVMK) as this one.", ""};
  PrintFrameMsg('*', warning);
  printf("\n");
  char name[kNameField] = {};
  int rv = AskName("Name (HSM): ", name, sizeof(name));
  if (rv != 0) return rv;
  DWORD alg = 0;
  // Proves that the object can be opened, and fetches its type, before the operator types a
  // password. The null outputs are properties not needed here.
  rv = GetObjectProperties(session, name, &alg, nullptr, nullptr, nullptr, nullptr, 0);
  if (rv != 0) {
    PrintCancelled();
    return rv;
  }
  printf("%s%s.\n", "Key type is ", alg_helper::ObjAlgId2String(static_cast<int>(alg)).c_str());
  printf("%s", "Inform password to protect backup file (8 to 32 characters): ");
  SecretText<kBackupPwdField> password;
  NewSecretPrompt ask{"\nPassword: ", "Confirm password: ", kBackupPwdField - 1};
  ask.min_chars = kBackupPwdMin;
  const SecretAnswer answer = ReadNewSecret(ask);
  if (!answer.typed() || !CopySecret(answer, password.text, kBackupPwdField)) return 1;
  // The target is named and checked before the HSM is asked for the backup.
  char path[kPathField] = {};
  rv = AskName("Local file to save backup: ", path, sizeof(path));
  if (rv != 0) return rv;
  LocalOutput out;
  FileResult saved = out.Open(path, Secrecy::kOwnerOnly);
  if (!saved.ok()) {
    saved.Report();
    // A cancelled overwrite is the operator's choice and gets no error line.
    if (saved.status() != FileStatus::kCancelled) PrintLibErrorLine("Error creating backup.");
    return saved.HandlerCode();
  }
  std::vector<BYTE> blob(kBackupBlobMax);
  // Goes in as the buffer's capacity and comes back as the backup's length, the count written
  // below.
  DWORD blob_len = kBackupBlobMax;
  // Operation 1 makes a backup; ObjOptRestore uses the same function with 2.
  rv = DBackupObject(session, 1, name, password.text, blob.data(), &blob_len, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error creating backup.", rv);
    return rv;
  }
  printf("\n");
  saved = out.Write(blob.data(), blob_len);
  // Commit follows only a complete write; a failure of either is handled by the one test below.
  if (saved.ok()) saved = out.Commit();
  if (!saved.ok()) {
    saved.Report();
    // Nothing reached the disk: the operator must not take the backup as made.
    if (saved.status() != FileStatus::kCancelled && !saved.written()) PrintLibErrorLine("Error creating backup.");
    return saved.HandlerCode();
  }
  printf("\n%s\n", "Backup created successfully.");
  return 0;
}

int ObjOptRestore(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  const char* warning[] = {"Warning", "\n", "The key backup to be restored must come from a HSM that was",
                           "activated with the same Server Master Key (SVMK) as this one.", ""};
  PrintFrameMsg('*', warning);
  printf("\n");
  if (YesNo("Continue backup restoring (y/[n]): ", 0) != 1) {
    fprintf(stderr, "%s\n", "Operation cancelled!");
    return 1;
  }
  printf("\n");
  char path[kPathField] = {};
  int rv = AskName("Local file to read key backup: ", path, sizeof(path));
  if (rv != 0) return rv;
  // An unreadable file is reported here, before a password is asked for; the content is read
  // later.
  const FileResult readable = CheckLocalInput(path);
  if (!readable.ok()) {
    readable.Report();
    return readable.HandlerCode();
  }
  SecretText<kBackupPwdField> password;
  // Asked once, with no confirmation, since the password was chosen when the backup was made.
  const SecretAnswer answer = ReadSecret("Password: ", kBackupPwdField - 1);
  if (!answer.typed() || !CopySecret(answer, password.text, kBackupPwdField)) return 1;
  char key_id[kNameField] = {};
  rv = AskName("Restored key id (HSM): ", key_id, sizeof(key_id));
  if (rv != 0) return rv;
  BYTE* data = nullptr;
  DWORD len = 0;
  const FileResult read = ReadFileToBuffer(path, &data, &len);
  if (!read.ok()) {
    read.Report();
    return read.HandlerCode();
  }
  DWORD data_len = len;
  HeldStep step(std::string("Key '") + key_id +
                "' may have been restored: the console was ended before the HSM answered. Check the object list.");
  rv = step.Run([&] { return DBackupObject(session, 2, key_id, password.text, data, &data_len, 0); });
  // Freed before the result is looked at, so success and failure both release the buffer.
  DFree(data);
  if (rv != 0) {
    PrintLibErrorLine("Error restoring backup.", rv);
    PrintMayHaveLine(rv, "Key", key_id,
        "may have been restored: the connection ended before the HSM answered. Check the object list.");
    return rv;
  }
  // The key is on the HSM from here on: a failed read of what is shown must
  // not hide that, nor be followed by the success line.
  char told[kNameField + 96];
  // The longest name, 49 bytes, gives a text of 107 characters, which fits the 146-byte buffer.
  snprintf(told, sizeof(told), "Key '%s' was restored, but its attributes could not be read:", key_id);
  printf("\n");
  rv = PrintKeyStatusFromKeyid(session, key_id, told);
  if (rv != 0) return rv;
  printf("%s\n", "Backup restored successfully.");
  return 0;
}

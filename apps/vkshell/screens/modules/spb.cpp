// SPDX-License-Identifier: Apache-2.0
// SPB module: participant keys and certificates kept in the HSM, and SPB
// messages protected and opened from local files.
#include "screens/modules/spb.h"
#include "screens/owners.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "console_io.h"
#include "held_step.h"
#include "screens/keys/key_attributes.h"
#include "screens/keys/object_info.h"
#include "screens/keys/object_screen.h"
#include "screens/screens.h"
#include "util.h"
#include "vq_alg_helper.h"
#include "helpers/vq_client_crypto_helper.h"
#include "vq_secure.h"

namespace {

// These field sizes include the terminator, and AskText refuses an answer that leaves no room for
// it: an ISPB takes up to 8 characters and a domain up to 5.
constexpr size_t kIspbField = 9;
constexpr size_t kDomainField = 6;
constexpr size_t kCaField = 3;
constexpr size_t kSnField = 33;
constexpr size_t kUserField = 17;
constexpr size_t kParticipantField = 50;  // source and destination of a message
constexpr size_t kPathField = kLocalPathField;
constexpr size_t kDnField = 2048;
// Bytes read from a message file at a time. It is a multiple of 8, the Triple DES block size, so
// in SPBDumpMessage a full chunk ends on a block boundary.
constexpr DWORD kChunk = 32768;
// A part's protected bytes may exceed the part: zero padding (up to 8) on the
// last one, the 16-byte tag of a V3 body.
constexpr DWORD kEncodedChunkRoom = kChunk + 64;
constexpr DWORD kHeaderLen = 588;
// Where the encrypted session key lies in the header: 256 bytes, the size of an RSA-2048 result,
// at offsets 76 to 331.
constexpr size_t kEncSymKeyOffset = 76;
constexpr DWORD kEncSymKeyLen = 256;
// Offset of the header byte that SPBDumpMessage compares with 3 to recognise a V3 message.
constexpr size_t kVersionOffset = 2;
constexpr int kSpbKeyAlg = 6;  // RSA-2048
constexpr const char* kShortMessage = "Shorter than the 588-byte message header";

const char* const kNoneText = "<none>";

void Cancelled() { fprintf(stderr, "\n%s\n", kOperationCancelled); }

// A text answer for a field of size bytes. A required one cancels on ENTER;
// an optional one leaves out empty. A longer answer is refused, never cut.
int AskText(const char* prompt, char* out, size_t size, bool optional) {
  // Read into a buffer larger than the short fields, so that a long answer can be measured and
  // refused instead of arriving already shortened.
  std::vector<char> answer(kLocalPathField, '\0');
  out[0] = '\0';
  const int answered = GetStringAnswer(prompt, answer.data(), answer.size());
  // A refused answer ends the operation undone: a failure, unlike a cancel.
  if (answered == 2) {
    NoteOperationFailed();
    return 1;
  }
  if (answered != 0 || answer[0] == '\0') {
    // An empty answer and the end of the input look alike here, but only the first means "none";
    // ended input stops the screen.
    if (optional) return CancelledAtEndOfInput() ? 1 : 0;
    Cancelled();
    return 1;
  }
  const size_t len = strlen(answer.data());
  // The terminator needs a place too: with a size of 6, five characters fit and six are refused.
  if (len >= size) {
    RefuseTooLong(size - 1);
    return 1;
  }
  memcpy(out, answer.data(), len + 1);
  return 0;
}

// Turns an optional answer left empty into the null pointer that stands for "not given" in the
// library calls here. The result points into the argument, which must outlive the call.
const char* OrNull(const char* text) { return text[0] != '\0' ? text : nullptr; }

// The two files of a message screen: the input is read as it is, the
// output only takes its name once the whole message is in it.
struct MessageFiles {
  LocalInput in;
  LocalOutput out;
};

// Owns one key handle and gives it back on each way out of a screen. It cannot be copied, as two
// owners would release the same handle twice.
struct Key {
  HKEYCTX h = nullptr;
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h != nullptr) DDestroyKey(&h, 0);
  }
};

// The summary of a certificate, whose public-key text the library allocated.
struct SpbCertInfo {
  SPB_CERT_X509_INFO info;
  // Zeroed so that the destructor finds a null pointer, and frees nothing, when the certificate
  // was never parsed. Copying is disabled because two objects would free the same text.
  SpbCertInfo() { memset(&info, 0, sizeof(info)); }
  SpbCertInfo(const SpbCertInfo&) = delete;
  SpbCertInfo& operator=(const SpbCertInfo&) = delete;
  ~SpbCertInfo() {
    if (info.dbPublicKey.pvData != nullptr) DFree(info.dbPublicKey.pvData);
  }
};

// Chosen by whether the session's user may export keys. The screens that open a key and the
// reports that read an object's properties all take their flags from here.
DWORD KeyOpenFlags(HSESSIONCTX session) { return CanNSUserExportKey(session) ? 0 : 2; }

// "[user/]name": a map names objects of the partition the identifier addresses.
std::string MemberName(const char* id, const char* object) {
  const char* slash = strchr(id, '/');
  if (slash == nullptr || strchr(object, '/') != nullptr) return object;
  return std::string(id, static_cast<size_t>(slash - id + 1)) + object;
}

// The field may be full, with no terminator, so the length search stops at 50 characters.
std::string MapSlot(const char* field) { return std::string(field, strnlen(field, 50)); }

// Input first: the output may not be the input, and an existing output is
// replaced only after the overwrite question. A message in clear is written
// to a file only its owner may read, like the other files that hold secrets.
int OpenMessageFiles(MessageFiles* files) {
  char path[kPathField];
  if (AskText("SPB Message input file (local): ", path, kPathField, false) != 0) return 1;
  FileResult r = files->in.Open(path);
  if (!r.ok()) {
    r.Report("Error opening the file.");
    return 1;
  }
  if (AskText("SPB output file (local): ", path, kPathField, false) != 0) return 1;
  r = files->out.Open(path, Secrecy::kOwnerOnly, {files->in.id()});
  if (!r.ok()) {
    r.Report();
    return 1;
  }
  return 0;
}

// ---- certificate reports ------------------------------------------------------

int GetSPBCA(char* ca) {
  FlushConsoleInput();
  printf("%s", "CA: ");
  printf(" 1 - %s\n 2 - %s\n 3 - %s\n 4 - %s\n 5 - %s\n 6 - %s\n 7 - %s\n", "SPB-Serpro", "SPB-Certisign",
         "Pessoas Fisicas", "SPB-Serasa", "SPB-Caixa", "SPB-Valid", "SPB-Soluti");
  printf("%s", "Option: ");
  fflush(stdout);
  int choice = 0;
  if (ChooseOption(1, 7, &choice) != 0) return 1;
  snprintf(ca, kCaField, "%02x", choice);
  return 0;
}

// Works on certificate bytes already in memory and needs no session, so it can describe an
// imported file without asking the HSM again.
int PrintSPBCertCaSN(BYTE* cert, DWORD len) {
  SpbCertInfo c;
  const int rv = DCert2CertInfo(cert, len, P2C_SPB_CERT_INFO, &c.info, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error accessing key.", rv);
    return rv;
  }
  printf("CA: %s, SN: %s\n", c.info.szCA, c.info.szSN);
  return 0;
}

// Prints a slash-separated name one part to a line. The label stands before the first part and the
// others are indented to the same column; an empty name prints the label alone.
void PrintNameLines(const char* label, const char* name) {
  const std::vector<std::string> parts = SplitSlashName(name);
  if (parts.empty()) {
    printf("%29s%s\n", label, "");
    return;
  }
  for (size_t i = 0; i < parts.size(); ++i) printf("%29s%s\n", i == 0 ? label : "", parts[i].c_str());
}

std::string CertTime(const struct tm& t) {
  struct tm copy = t;
  char out[128] = {};
  // A result of 0 means the text did not fit and the buffer's contents are unspecified, so an
  // empty string is returned instead.
  if (strftime(out, sizeof(out), "%Y-%b-%d %X UTC %z", &copy) == 0) return "";
  return out;
}

// The certificate an identifier names, optionally copied to a local file,
// then the whole report. 1 after a local failure it has reported itself,
// else 0 or the library's code.
int PrintSPBCertInfo(HSESSIONCTX session, const char* id) {
  EXT_MAP_2_OBJ_INFO map;
  memset(&map, 0, sizeof(map));
  // The map links the identifier to two objects: the slot szObjId1 names the private key and
  // szObjId2 the certificate.
  int rv = DSPBMapInfo(session, id, &map, 0);
  if (rv != 0) return rv;
  LibBuffer cert;
  rv = DSPBGetCertificate(session, id, &cert.data, &cert.len, 0);
  if (rv != 0) return rv;

  char path[kPathField];
  if (AskText("Output File (local): ", path, sizeof(path), true) != 0) return 1;
  if (path[0] != '\0') {
    // Written before the properties are read, so the file stays even if a later step of the report
    // fails.
    const FileResult r = WriteBufferToFile(path, cert.data, cert.len, Secrecy::kPublic);
    if (!r.ok()) {
      r.Report();
      return 1;
    }
  }
  // The map's name lacks the user part, so the prefix of id is restored before the object's
  // properties are looked up.
  const std::string cert_name = MemberName(id, MapSlot(map.szObjId2).c_str());
  const std::string key_name = MapSlot(map.szObjId1);
  printf("\n\n%s %s", "Certificate id:", cert_name.c_str());

  DWORD alg = 0, temporary = 0, read_lock = 0, encrypted = 0, blocked = 0;
  rv = GetObjectProperties(session, cert_name.c_str(), &alg, &temporary, &read_lock, &encrypted, &blocked,
                           KeyOpenFlags(session));
  if (rv != 0) return rv;
  SpbCertInfo c;
  rv = DCert2CertInfo(cert.data, cert.len, P2C_SPB_CERT_INFO, &c.info, 0);
  if (rv != 0) return rv;

  printf("\n%s\n", std::string(74, '-').c_str());
  printf("%29s%s\n", "Type: ", alg_helper::ObjAlgId2String(static_cast<int>(alg)).c_str());
  printf("%29s%s\n", "Temporary: ", temporary == 1 ? "no" : "yes");
  printf("%29s%s\n", "Exportable: ", read_lock == 1 ? "no" : "yes");
  printf("%29s%s\n", "Encrypted: ", encrypted != 0 ? "yes" : "no");
  printf("%29s%s\n\n", "Blocked: ", blocked == 1 ? "yes" : "no");
  printf("%29s%s\n", "Related Private Key: ", key_name.empty() ? "-" : key_name.c_str());
  // X.509 stores the version counting from zero: a stored 2 is printed as V3.
  printf("%29sV%lu\n", "Version: ", static_cast<unsigned long>(c.info.dwVersion) + 1);
  printf("%29s%s\n", "Serial Number: ", TrimSerialZeros(c.info.szSN).c_str());
  printf("%29s%s\n", "Signature algorithm: ", c.info.szAlgId);
  PrintNameLines("Issuer: ", c.info.szIssuer);
  PrintNameLines("Subject: ", c.info.szSubject);
  printf("%29s%s\n", "Valid from: ", CertTime(c.info.tmNotBefore).c_str());
  printf("%29s%s\n", "Valid to: ", CertTime(c.info.tmNotAfter).c_str());
  printf("%29s\n\n", "Public key: ");
  const char* pem = static_cast<const char*>(c.info.dbPublicKey.pvData);
  // Printed by length, without relying on a terminator; a missing key text prints nothing.
  for (DWORD i = 0; pem != nullptr && i < c.info.dbPublicKey.dwDataLen; ++i) printf("%c", pem[i]);
  printf("\n");
  return 0;
}

// The short report shown after an activation: authority, serial number, ISPB, domain and related
// key. The domain is the one the caller typed and is not read from the certificate. Some failures
// are returned without a message, so the caller prints one of its own.
int PrintSPBCertInfoCASNISPBprikey(HSESSIONCTX session, const char* id, const char* domain) {
  EXT_MAP_2_OBJ_INFO map;
  memset(&map, 0, sizeof(map));
  int rv = DSPBMapInfo(session, id, &map, 0);
  LibBuffer cert;
  if (rv == 0) rv = DSPBGetCertificate(session, id, &cert.data, &cert.len, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error exporting certificate.", rv);
    return rv;
  }
  const std::string cert_name = MemberName(id, MapSlot(map.szObjId2).c_str());
  const std::string key_name = MapSlot(map.szObjId1);
  // Asks for none of the values. Only the result matters: it tells whether this session can reach
  // the certificate object.
  rv = GetObjectProperties(session, cert_name.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                           KeyOpenFlags(session));
  if (rv != 0) return rv;
  SpbCertInfo c;
  rv = DCert2CertInfo(cert.data, cert.len, P2C_SPB_CERT_INFO, &c.info, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error accessing key.", rv);
    return rv;
  }
  rv = PrintSPBCertCaSN(cert.data, cert.len);
  if (rv != 0) {
    PrintLibErrorLine("Error importing certificate.", rv);
    return rv;
  }
  printf("ISPB: %s, Domain: %s\n\n", c.info.szISPB, domain != nullptr && domain[0] != '\0' ? domain : kNoneText);
  printf("Related Private Key: %s\n", key_name.empty() ? kNoneText : key_name.c_str());
  return 0;
}

// ---- message streams ------------------------------------------------------------

// A streamed operation's context, ended on every way out: the library
// releases it, and a stream that stopped early leaves its session lost
// instead of waiting for the rest.
class SpbStream {
 public:
  explicit SpbStream(bool decode) : decode_(decode) {}
  SpbStream(const SpbStream&) = delete;
  SpbStream& operator=(const SpbStream&) = delete;
  ~SpbStream() {
    // A null context means there is nothing to end, as when the Init call never produced one.
    if (ctx_ == nullptr) return;
    if (decode_) {
      DSPBDecodeEnd(&ctx_);
    } else {
      // Ending an encode demands a buffer for the header even when the message is abandoned; this
      // one is thrown away.
      BYTE header[kHeaderLen];
      DWORD len = sizeof(header);
      DSPBEncodeEnd(&ctx_, header, &len);
    }
  }
  // For the calls that set or end the context, which need its address. The calls for each chunk
  // take the plain value from get().
  HSPBCTX* handle() { return &ctx_; }
  HSPBCTX get() const { return ctx_; }

 private:
  bool decode_;
  HSPBCTX ctx_ = nullptr;
};

// The streams return 0 or the library's code; a local failure sets *local
// (and gives 1), so that it is never read as a library code.
int SPBEncode(HSESSIONCTX session, const char* src, const char* dst, MessageFiles* files, BYTE error_code,
              BYTE special, DWORD flags, FileResult* local) {
  const uint64_t size = files->in.size();
  // The library takes the size as a 32-bit value. 4294967295 bytes still fit; one more would be
  // cut to 0 by the cast below.
  if (size > 0xFFFFFFFFull) {
    *local = FileResult::Refused("Error reading the file.", files->in.path(), strerror(EFBIG));
    return 1;
  }
  SpbStream stream(false);
  int rv = DSPBEncodeInit(session, src, dst, static_cast<DWORD>(size), error_code, special, stream.handle(), flags);
  if (rv != 0) return rv;
  // The header is known only after the last chunk, so 588 zero bytes hold its place and the
  // encoded body starts right behind them.
  const std::vector<BYTE> placeholder(kHeaderLen, 0);
  *local = files->out.Write(placeholder.data(), placeholder.size());
  if (!local->ok()) return 1;
  std::vector<BYTE> chunk(kChunk);
  std::vector<BYTE> encoded(kEncodedChunkRoom);
  for (;;) {
    size_t n = 0;
    *local = files->in.Read(chunk.data(), chunk.size(), &n);
    if (!local->ok()) return 1;
    if (n == 0) break;
    // Set again for each chunk, because the call replaces the room available with the number of
    // bytes produced.
    DWORD out_len = static_cast<DWORD>(encoded.size());
    rv = DSPBEncodeCont(stream.get(), chunk.data(), static_cast<DWORD>(n), encoded.data(), &out_len);
    if (rv != 0) return rv;
    // A chunk may produce no output, in which case there is nothing to write.
    if (out_len > 0) {
      *local = files->out.Write(encoded.data(), out_len);
      if (!local->ok()) return 1;
    }
  }
  BYTE header[kHeaderLen] = {};
  DWORD header_len = sizeof(header);
  rv = DSPBEncodeEnd(stream.handle(), header, &header_len);
  if (rv != 0) return rv;
  *local = files->out.WriteAt(0, header, header_len);
  return local->ok() ? 0 : 1;
}

// The header of an encoded message: the first 588 bytes of its file.
FileResult ReadMessageHeader(LocalInput& in, BYTE* header) {
  size_t got = 0;
  FileResult r = FileResult::Ok();
  // A file below 588 bytes is not read at all: got stays 0 and the test below refuses it. After
  // success the input stands at byte 588, where the loops in SPBDecode and SPBDumpMessage go on
  // with the body.
  if (in.size() >= kHeaderLen) r = in.Read(header, kHeaderLen, &got);
  if (r.ok() && got != kHeaderLen) return FileResult::Refused("Error reading the file.", in.path(), kShortMessage);
  return r;
}

int SPBDecode(HSESSIONCTX session, const char* src, const char* dst, MessageFiles* files, BYTE accept_expired,
              BYTE auto_update, DWORD flags, FileResult* local) {
  const uint64_t size = files->in.size();
  BYTE header[kHeaderLen] = {};
  *local = ReadMessageHeader(files->in, header);
  if (local->ok() && size > 0xFFFFFFFFull)
    *local = FileResult::Refused("Error reading the file.", files->in.path(), strerror(EFBIG));
  if (!local->ok()) return 1;
  SpbStream stream(true);
  int rv = DSPBDecodeInit(session, src, dst, header, kHeaderLen, accept_expired, auto_update,
                          static_cast<DWORD>(size) - kHeaderLen, stream.handle(), flags);
  if (rv != 0) return rv;
  std::vector<BYTE> chunk(kChunk);
  for (;;) {
    size_t n = 0;
    *local = files->in.Read(chunk.data(), chunk.size(), &n);
    if (!local->ok()) return 1;
    if (n == 0) break;
    BYTE* opened = nullptr;
    DWORD opened_len = 0;
    // The library supplies the output buffer here, unlike in encoding, and reports its length
    // through opened_len.
    rv = DSPBDecodeCont(stream.get(), chunk.data(), static_cast<DWORD>(n), &opened, &opened_len);
    if (rv != 0) return rv;
    if (opened_len > 0) {
      *local = files->out.Write(opened, opened_len);
      if (!local->ok()) return 1;
    }
  }
  // The result of ending the stream is the result of the whole decode. The caller commits the file
  // only on 0, so a message refused at this last step never takes the output's name.
  return DSPBDecodeEnd(stream.handle());
}

// The message's session key, to a file only its owner may read, or on the
// screen as one hexadecimal string.
int ShowSessionKey(const BYTE* key, DWORD len, FileId input) {
  char path[kPathField];
  const int answered = GetStringAnswer("Session key output file(ENTER for dump on screeen): ", path, sizeof(path));
  if (answered == 0) {
    // The message being read is passed as a file that must not be overwritten, since its body is
    // still to be decrypted.
    const FileResult r = WriteLocalFile(path, key, len, Secrecy::kOwnerOnly, {input});
    r.Report();
    return r.HandlerCode();
  }
  if (answered == 2) {  // a path too long is no request for the screen
    NoteOperationFailed();
    return 1;
  }
  // Only ENTER typed shows the key; the end of input shows nothing.
  if (ConsoleInputEnded()) {
    Cancelled();
    return 1;
  }
  printf("\n");
  // Two uppercase digits for each byte, without separators: a 24-byte key gives 48 characters.
  for (DWORD i = 0; i < len; ++i) printf("%02X", key[i]);
  printf("\n");
  return 0;
}

// Opens a message with a named private key instead of the library's decode stream. The private key
// decrypts the session key in the header, the session key is shown or saved, and then it decrypts
// the body into the output. Failures are reported here; the caller commits the file on 0.
int SPBDumpMessage(HSESSIONCTX session, const char* key_name, MessageFiles* files, bool remove_padding) {
  const uint64_t size = files->in.size();
  BYTE header[kHeaderLen] = {};
  const FileResult head = ReadMessageHeader(files->in, header);
  if (!head.ok()) {
    head.Report();
    return 1;
  }
  Key priv;
  int rv = DGetUserKey(session, const_cast<char*>(key_name), KeyOpenFlags(session), &priv.h);
  if (rv != 0) {
    PrintLibErrorLine("Error accessing key.", rv);
    return rv;
  }
  // Decrypted in place, so from here on the header buffer holds the session key in clear and has
  // to be wiped before it is left.
  BYTE* session_key = header + kEncSymKeyOffset;
  // Goes in as the 256 encrypted bytes and comes back as the length of the session key, which the
  // later steps use.
  DWORD key_len = kEncSymKeyLen;
  rv = DDecrypt(priv.h, nullptr, TRUE, 0, session_key, &key_len);
  if (rv != 0) {
    PrintLibErrorLine("Error decrypting buffer.", rv);
    return rv;
  }
  rv = ShowSessionKey(session_key, key_len, files->in.id());
  if (rv != 0) {
    vq::SecureZero(header, sizeof(header));
    return rv;
  }
  // Tested after the key has been handed over, so a V3 message still yields its session key; only
  // its body is not opened here.
  if (header[kVersionOffset] == 3) {
    fprintf(stderr, "\n%s\n",
            "V3 message decryption is not supported by dump option. Please, use the decode option.");
    vq::SecureZero(header, sizeof(header));
    return 1;
  }
  Key sym;
  rv = DImportKey(session, nullptr, nullptr, PLAINTEXTKEY_BLOB, ALG_3DES_168, 5, session_key, key_len, &sym.h);
  BYTE iv[8] = {};
  // The first 8 bytes of the session key serve as the initialisation vector; a shorter key would
  // leave the rest zero. The copy has to be made before the header is wiped on the next line.
  memcpy(iv, session_key, key_len < sizeof(iv) ? key_len : sizeof(iv));
  vq::SecureZero(header, sizeof(header));
  // The import result is looked at only after the wipe, so that the clear key is gone on the error
  // path as well.
  if (rv != 0) {
    PrintLibErrorLine("Error importing key.", rv);
    return rv;
  }
  DWORD padding = 0, mode = 2;
  // The three parameters must be in place before the first body chunk is decrypted. The first one
  // that fails skips the rest, and one check covers them all.
  rv = DSetKeyParam(sym.h, DKP_PADDING, reinterpret_cast<BYTE*>(&padding), sizeof(padding), 0);
  if (rv == 0) rv = DSetKeyParam(sym.h, DKP_MODE, reinterpret_cast<BYTE*>(&mode), sizeof(mode), 0);
  if (rv == 0) rv = DSetKeyParam(sym.h, DKP_IV, iv, sizeof(iv), 0);
  vq::SecureZero(iv, sizeof(iv));
  if (rv != 0) {
    PrintLibErrorLine("Error defining key parameter.", rv);
    return rv;
  }
  std::vector<BYTE> chunk(kChunk);
  // Counts the header as read, so that the total can be compared with the size of the whole file.
  uint64_t done = kHeaderLen;
  for (;;) {
    size_t n = 0;
    const FileResult read = files->in.Read(chunk.data(), chunk.size(), &n);
    if (!read.ok()) {
      read.Report();
      return 1;
    }
    if (n == 0) break;
    done += n;
    // The cipher must be told which chunk is the last. For a file of 40588 bytes, the first chunk
    // brings done to 588 + 32768 = 33356, which is not final; the remaining 7232 bytes bring it to
    // 40588, which is.
    const bool final_chunk = done >= size;
    DWORD len = static_cast<DWORD>(n);
    rv = DDecrypt(sym.h, nullptr, final_chunk ? TRUE : FALSE, 0, chunk.data(), &len);
    if (rv != 0) {
      PrintLibErrorLine("Error decrypting buffer.", rv);
      return rv;
    }
    // Padding can only stand at the end of the message, so zeros that end an earlier chunk are
    // kept as data.
    if (final_chunk && remove_padding) len -= static_cast<DWORD>(TrailingZeroCount(chunk.data(), len));
    if (len > 0) {
      const FileResult written = files->out.Write(chunk.data(), len);
      if (!written.ok()) {
        written.Report();
        return 1;
      }
    }
  }
  return 0;
}

// Source and destination of a message: ENTER passes none.
int AskParticipants(char* src, char* dst) {
  if (AskText("Source (ISPB[@Domain], CA@SN or ENTER for none): ", src, kParticipantField, true) != 0) return 1;
  return AskText("Destination (ISPB[@Domain], CA@SN or ENTER for none): ", dst, kParticipantField, true);
}

}  // namespace

// ---- helpers shared with the tests and the blockchain screen ------------------------

int sl_cks_dddd(const BYTE* data, size_t length, char* out) {
  out[0] = '\0';
  BYTE digest[32] = {};
  const int rv = VQSha256(data, length, digest);
  if (rv != 0) return rv;
  const uint32_t head = (static_cast<uint32_t>(digest[0]) << 24) | (static_cast<uint32_t>(digest[1]) << 16) |
                        (static_cast<uint32_t>(digest[2]) << 8) | static_cast<uint32_t>(digest[3]);
  snprintf(out, kCheckValueLen, "%04u", head % 9973u);
  return 0;
}

// Empty parts are dropped, so leading, doubled and trailing slashes leave no trace: "/C=BR//CN=X"
// gives "C=BR" and "CN=X", and an empty name gives no parts.
std::vector<std::string> SplitSlashName(const char* name) {
  std::vector<std::string> parts;
  std::string current;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '/') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current += *p;
    }
  }
  // The last part has no slash after it, so the loop leaves it in current.
  if (!current.empty()) parts.push_back(current);
  return parts;
}

// Drops leading zeros for display: "000A1" becomes "A1". A serial of zeros alone keeps one digit,
// and an empty one stays empty.
std::string TrimSerialZeros(const char* serial) {
  const char* p = serial;
  while (*p == '0') ++p;
  if (*p == '\0' && p != serial) return "0";
  return p;
}

// Counts the zero bytes at the end, at most 8, the most padding that can be there. The bytes 5, 0,
// 0 give 2, ten zeros give 8, and empty data gives 0.
size_t TrailingZeroCount(const BYTE* data, size_t length) {
  size_t n = 0;
  while (n < 8 && n < length && data[length - 1 - n] == 0) ++n;
  return n;
}

// ---- the screens ----------------------------------------------------------------------

int HSMSubSPBOptGenKey(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char ispb[kIspbField], domain[kDomainField];
  if (AskText("ISPB: ", ispb, sizeof(ispb), false) != 0) return 1;
  if (AskText("Domain (optional, ENTER for none): ", domain, sizeof(domain), true) != 0) return 1;
  std::string id = ispb;
  if (domain[0] != '\0') id += std::string("@") + domain;
  printf("\n");
  DWORD flags = 0;
  if (!GetKeyAttributeFlags(&flags, kSpbKeyAlg)) return 1;
  char key_name[SPB_OBJ_NAME_LEN] = {};
  // Names the key by its ISPB and domain, since the object name is not known before the HSM
  // answers.
  HeldStep step("The SPB key of '" + id +
                "' may have been generated: the console was ended before the HSM answered. Check the object list.");
  int rv = step.Run([&] { return DSPBGenerateKey(session, id.c_str(), key_name, flags, 0); });
  if (rv != 0) {
    PrintLibErrorLine("Error generating key.", rv);
    PrintMayHaveLine(rv, "Key", key_name,
        "may have been generated: the connection ended before the HSM answered. Check the object list.");
    return rv;
  }
  printf("\n%s\n\n", "Key generated successfully.");
  Key key;
  rv = DGetUserKey(session, key_name, KeyOpenFlags(session), &key.h);
  if (rv != 0) {
    PrintLibErrorLine("Error accessing key.", rv);
    return rv;
  }
  PrintKeyStatus(key.h, key_name);
  printf("\n");
  return 0;
}

// Builds a certificate request for an existing key, with a subject made from separate answers or
// typed whole, and shows the PEM text or saves it.
int HSMSubSPBOptGenP10CSR(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char key_name[kKeyIdBufLen];
  if (AskText("Private Key name (HSM): ", key_name, sizeof(key_name), false) != 0) return 1;
  int alg = 0;
  int rv = GetObjAlgId(session, key_name, &alg);
  if (rv != 0) {
    PrintLibErrorLine("Error accessing key.", rv);
    return 1;
  }
  // Only a key of the type the key screen generates is taken; another algorithm ends the screen
  // before any subject question.
  if (alg != kSpbKeyAlg) {
    PrintLibErrorLine("Error invalid key.");
    return 1;
  }
  FlushConsoleInput();
  printf("%s:\n", "Fields");
  printf(" 1 - %s\n 2 - %s\n", "Minimun standard", "Free DN");
  printf("%s: ", "Option");
  fflush(stdout);
  int choice = 0;
  if (ChooseOption(1, 2, &choice) != 0) return 1;
  std::string subject;
  if (choice == 1) {
    // The default is T, and only the other choice gives P. The letter is joined to the sequence
    // number without a space: "T" and "001" end the common name with "T001".
    const char* env = Only2Options("Environment (P/[T]): ", 'T', 'P', 1) == 1 ? "T" : "P";
    char seq[4], name[257], sisbacen[65], ispb[kIspbField], city[257], state[257];
    if (AskText("Certificate Sequencial Number: ", seq, sizeof(seq), false) != 0 ||
        AskText("Institution's name: ", name, sizeof(name), false) != 0 ||
        AskText("Institution's Sisbacen  Code: ", sisbacen, sizeof(sisbacen), false) != 0 ||
        AskText("Institution's CNPJ Base Number (ISPB): ", ispb, sizeof(ispb), false) != 0 ||
        AskText("City (optional, ENTER to continue): ", city, sizeof(city), true) != 0 ||
        AskText("State (optional, ENTER to continue): ", state, sizeof(state), true) != 0)
      return 1;
    // The parts are joined with slashes in the order common name, units, organisation, then city
    // and state when given, and the country last.
    subject = std::string("/CN=") + name + " " + env + seq + "/OU=SISBACEN-" + sisbacen + "/OU=ISPB-" + ispb +
              "/O=ICP-Brasil";
    if (city[0] != '\0') subject += std::string("/L=") + city;
    if (state[0] != '\0') subject += std::string("/S=") + state;
    subject += "/C=BR";
    if (subject.size() >= kDnField) {
      RefuseTooLong(kDnField - 1);
      return 1;
    }
    // Shows the subject to the operator in the opposite direction, starting with the organisation,
    // before the request is made.
    printf("\n\nO=ICP-Brasil\n");
    printf("OU=ISPB-%s\n", ispb);
    printf("OU=SISBACEN-%s\n", sisbacen);
    printf("CN=%s %s%s\n", name, env, seq);
    if (city[0] != '\0') printf("L=%s\n", city);
    if (state[0] != '\0') printf("S=%s\n", state);
    printf("C=BR\n\n");
  } else {
    char dn[kDnField];
    if (AskText("DN: ", dn, sizeof(dn), false) != 0) return 1;
    subject = dn;
  }
  printf("\n");
  LibBuffer csr;
  rv = DGeneratePKCS10CSR(session, key_name, 0, subject.c_str(), CERT_OUT_PEM, &csr.len, &csr.data, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error exporting key.", rv);
    return rv;
  }
  bool to_file = false;
  rv = PrintDumpBuffer(csr.data, csr.len, kDumpChars, &to_file);
  // The success line belongs to a saved file; a request printed on the screen speaks for itself.
  if (rv == 0 && to_file) printf("\n%s\n", "File exported successfully.");
  return rv;
}

int HSMSubSPBOptImportCert(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char domain[kDomainField], path[kPathField];
  if (AskText("Domain (optional, ENTER for none): ", domain, sizeof(domain), true) != 0) return 1;
  if (AskText("File (local): ", path, sizeof(path), false) != 0) return 1;
  LibBuffer cert;
  // Read in full before the remaining questions, so an unusable file ends the screen early and the
  // bytes are still at hand for the summary after the import.
  const FileResult read = ReadFileToBuffer(path, &cert.data, &cert.len);
  if (!read.ok()) {
    read.Report("Error opening the file.");
    return read.HandlerCode();
  }
  int rv = 0;
  const BYTE activate = YesNo("Activate certificate (y/[n]): ", 0) == 1 ? 1 : 0;
  const DWORD cip = GetUseCIPFlag();
  // The activation question has no cancel result, so ended input is looked for before the HSM is
  // changed.
  if (CancelledAtEndOfInput()) return 1;
  HeldStep step("The certificate may have been imported: the console was ended before the HSM answered. Check "
                "the SPB certificates.");
  rv = step.Run([&] {
    return DSPBImportCertificate(session, activate, nullptr, cert.data, cert.len, OrNull(domain), cip);
  });
  if (rv != 0) {
    PrintLibErrorLine("Error importing certificate.", rv);
    PrintMayHaveLine(rv, "The certificate may have been imported: "
                     "the connection ended before the HSM answered. Check the SPB certificates.");
    return rv;
  }
  printf("\n%s\n", "Certificate imported successfully.");
  // Imported already: a failed read of what is shown must not say otherwise.
  rv = PrintSPBCertCaSN(cert.data, cert.len);
  if (rv != 0) PrintLibErrorLine("The certificate was imported, but its CA and serial number could not be read:", rv);
  return rv;
}

int HSMSubSPBOptImportPKCS12(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char path[kPathField];
  if (AskText("File (local): ", path, sizeof(path), false) != 0) return 1;
  // The library reads the file by name: a folder or unreadable file is
  // refused before anything is asked or sent.
  const FileResult readable = CheckLocalInput(path);
  if (!readable.ok()) {
    readable.Report("Error opening the file.");
    return readable.HandlerCode();
  }
  char password[129] = {};
  // ENTER alone is a valid answer here and gives an empty password; a cancel is told apart from it
  // and ends the screen.
  const SecretAnswer key_pwd = ReadSecret("Private key password: ", sizeof(password) - 1, EnterAlone::kOffered);
  if (key_pwd.cancelled() || !CopySecret(key_pwd, password, sizeof(password))) return 1;
  printf("\n");
  DWORD flags = 0;
  char domain[kDomainField], user[kUserField];
  // Stays 1 when one of the questions below is cancelled. Those paths fall through to the wipe at
  // the end instead of returning with the password in memory.
  int rv = 1;
  if (GetKeyAttributeFlags(&flags, 0) &&
      AskText("Domain (optional, ENTER for none): ", domain, sizeof(domain), true) == 0) {
    const BYTE activate = YesNo("Activate certificate (y/[n]): ", 0) == 1 ? 1 : 0;
    if (AskText("User name(ENTER for current user): ", user, sizeof(user), true) == 0) {
      // The key, then the certificate (and the key's removal when the
      // certificate is refused): an ending signal waits until the HSM has
      // answered, and a second one says what may exist.
      SaidIfEndedBySignal words;
      const std::string may_have =
          "\nThe private key may have been imported, and the certificate too if the HSM was asked for it: the "
          "console was ended before the HSM answered. Check the object list and the SPB certificates.\n";
      words.Set(may_have);
      EndingSignalsHeld held;
      rv = DSPBImportPKCS12(session, activate, OrNull(user), path, password, OrNull(domain), flags);
      // Answered: a second signal while the words below cannot get out (a
      // stopped terminal, a pipe nobody reads) says so.
      words.Set(SaidAfterTheAnswer(may_have));
      // Tested first, because in this case a key may remain on the HSM, while the general error
      // branch below says for non-negative codes that nothing does.
      if (rv == D_KEY_DEL_ERROR) {
        // The library's text for this code names neither refusal, and is
        // not in the screen's language. The code is one for a refused
        // removal and for a key that could not be read back to be removed.
        PrintLibErrorLine(("Error importing file: the HSM refused the certificate, and the private key the import "
                           "had made could not be taken back. (" + std::to_string(rv) + ")").c_str());
        fprintf(stderr, "\n%s\n", "The certificate was not imported. The private key the import made may still be "
                                  "on the HSM (the library's log names it and both refusals). Check the object "
                                  "list.");
      } else if (rv != 0) {
        PrintLibErrorLine("Error importing file.", rv);
        if (rv < 0) {
          // One code for the three places the connection can end (the key,
          // the certificate, the key's removal after a refused certificate):
          // only the key was surely asked for.
          PrintMayHaveLine(rv, "The private key may have been imported, and the certificate too if the HSM was "
                           "asked for it: the connection ended before the HSM answered (the library's log names "
                           "the step). Check the object list and the SPB certificates.");
        } else {
          fprintf(stderr, "\n%s\n", "Nothing of the file is on the HSM.");
        }
      } else {
        printf("\n%s\n", "File loaded successfully.");
      }
      // The outcome is on the screen now, so the warning is emptied before the held signals are
      // released at the end of the block.
      words.Set(std::string());
    }
  }
  vq::SecureZero(password, sizeof(password));
  return rv;
}

int HSMSubSPBOptExportPKCS12(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char source[kParticipantField + 4];
  if (AskText("Source (ISPB[@Domain], CA@SN): ", source, sizeof(source), false) != 0) return 1;
  char password[129] = {};
  NewSecretPrompt ask{"Password (ENTER for clear text export): ", "Confirm password: ", sizeof(password) - 1, 1};
  ask.enter = EnterAlone::kOffered;
  const SecretAnswer answer = ReadNewSecret(ask);
  // Only ENTER typed alone exports in clear; a cancel exports nothing.
  if (answer.cancelled() || !CopySecret(answer, password, sizeof(password))) return 1;
  // Remembered as a flag, because the export call must get a null pointer, and not an empty
  // password, to export in clear.
  const bool clear = answer.empty();
  // The file holds the private key: readable by its owner only. It is
  // named and checked before the HSM is asked for the envelope.
  char path[kPathField];
  if (AskText("Output File (local): ", path, sizeof(path), false) != 0) {
    vq::SecureZero(password, sizeof(password));
    return 1;
  }
  LocalOutput out;
  FileResult written = out.Open(path, Secrecy::kOwnerOnly);
  if (!written.ok()) {
    vq::SecureZero(password, sizeof(password));
    written.Report();
    return written.HandlerCode();
  }
  printf("\n");
  int rv = 0;
  LibBuffer p12;
  rv = DSPBExportPKCS12(session, clear ? nullptr : password, source, nullptr, &p12.data, &p12.len, 0);
  // Wiped as soon as the library has returned, before the result is looked at, so that both
  // outcomes are covered.
  vq::SecureZero(password, sizeof(password));
  if (rv != 0) {
    PrintLibErrorLine("Error exporting key.", rv);
    return rv;
  }
  written = out.Write(p12.data, p12.len);
  // The file takes its name only here, after the whole envelope has been written.
  if (written.ok()) written = out.Commit();
  // The envelope contains the private key, in clear if no password was given, so the buffer is
  // wiped before a write error can end the screen.
  vq::SecureZero(p12.data, p12.len);
  if (!written.ok()) {
    written.Report();
    return written.HandlerCode();
  }
  printf("\n%s\n", "File exported successfully.");
  return 0;
}

int HSMSubSPBOptImportPKCS8(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  LibBuffer file;
  if (GetFile(&file.data, &file.len) != 0) return 1;
  FlushConsoleInput();
  printf("\n%s: \n", "Key Type");
  printf(" 1 - RSA\n 2 - ECC\n");
  printf("%s: ", "Option");
  fflush(stdout);
  int choice = 0;
  if (ChooseOption(1, 2, &choice) != 0) return 1;
  int alg = 0;
  // The chosen key type decides which list of algorithms is offered; a cancel in either one ends
  // the screen.
  if (choice == 1 ? !GetRSAKeyAlg(&alg) : !GetECCKeyAlg(&alg)) return 1;
  char password[17] = {};
  const SecretAnswer answer =
      ReadSecret("Password (ENTER for clear text import): ", sizeof(password) - 1, EnterAlone::kOffered);
  if (answer.cancelled() || !CopySecret(answer, password, sizeof(password))) return 1;
  printf("\n");
  char ispb[kIspbField], domain[kDomainField];
  DWORD flags = 0;
  // The result if a question below is cancelled. From here on the code nests instead of returning,
  // so the wipes at the end are always reached.
  int rv = 1;
  if (AskText("ISPB: ", ispb, sizeof(ispb), false) == 0 &&
      AskText("Domain (optional, ENTER for none): ", domain, sizeof(domain), true) == 0) {
    printf("\n");
    // Asked after the algorithm is known, since the attribute questions depend on it.
    if (GetKeyAttributeFlags(&flags, alg)) {
      printf("\n");
      char name[SPB_OBJ_NAME_LEN] = {};
      // The object's name is derived from the ISPB and the domain, so the operator does not type
      // one and the key is stored under the name the library gives that participant.
      rv = DSPBCalculateObjectId(ispb, OrNull(domain), SPB_KEY_TYPE_KEY, name, 0);
      // Separates a failure to work out the name from a failed import. Without a request nothing
      // can have been created, so the warning that a key may exist is left out.
      const bool sent = rv == 0;
      HeldStep step(std::string("Key '") + name +
                    "' may have been imported: the console was ended before the HSM answered. Check the object list.");
      if (sent) {
        rv = step.Run([&] {
          return DPKCS8ImportKey(session, name, password[0] != '\0' ? password : nullptr, static_cast<DWORD>(alg),
                                 flags, file.data, file.len);
        });
      }
      if (rv != 0) {
        PrintLibErrorLine("Error importing key.", rv);
        if (sent) {
          PrintMayHaveLine(rv, "Key", name,
              "may have been imported: the connection ended before the HSM answered. Check the object list.");
        }
      } else {
        printf("\n%s\n\n", "File imported successfully.");
        Key key;
        rv = DGetUserKey(session, name, KeyOpenFlags(session), &key.h);
        if (rv != 0) {
          PrintLibErrorLine("Error accessing key.", rv);
        } else {
          PrintKeyStatus(key.h, name);
          printf("\n");
        }
      }
    }
  }
  vq::SecureZero(password, sizeof(password));
  // The file's bytes are the private key itself, so they are wiped along with the password.
  vq::SecureZero(file.data, file.len);
  return rv;
}

// Activates a certificate already on the HSM, found by authority and serial number, then shows the
// short report about it.
int HSMSubSPBOptActivateCert(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char ca[kCaField] = {}, sn[kSnField], domain[kDomainField], user[kUserField];
  if (GetSPBCA(ca) != 0) return 1;
  if (AskText("Serial Number: ", sn, sizeof(sn), false) != 0) return 1;
  if (AskText("Domain (optional, ENTER for none): ", domain, sizeof(domain), true) != 0) return 1;
  if (AskText("User name(ENTER for current user): ", user, sizeof(user), true) != 0) return 1;
  // Builds "[user/]CA@serial": with user "user1", authority 4 and serial 1A2B the identifier is
  // "user1/04@1A2B". Without a user the prefix and its slash are left out.
  std::string id = user[0] != '\0' ? std::string(user) + "/" : std::string();
  id += std::string(ca) + "@" + sn;
  const DWORD cip = GetUseCIPFlag();
  if (CancelledAtEndOfInput()) return 1;
  HeldStep step("Certificate '" + id +
                "' may have been activated: the console was ended before the HSM answered. Check the SPB "
                "certificates.");
  int rv = step.Run([&] { return DSPBActivateCertificate(session, id.c_str(), OrNull(domain), cip); });
  if (rv != 0) {
    PrintLibErrorLine("Error activating certificate.", rv);
    PrintMayHaveLine(rv, "Certificate", id.c_str(),
        "may have been activated: the connection ended before the HSM answered. Check the SPB certificates.");
    return rv;
  }
  printf("\n%s\n\n", "Certificate activated successfully.");
  // Activated already: a failed read of what is shown must not say otherwise.
  rv = PrintSPBCertInfoCASNISPBprikey(session, id.c_str(), domain);
  if (rv != 0) PrintLibErrorLine("The certificate was activated, but its information could not be read:", rv);
  return rv;
}

// Finds a certificate either as the active one of an ISPB and domain or by authority and serial
// number. Both branches fill id and user, and the user prefix is added once afterwards.
int HSMSubSPBOptGetCertificate(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  FlushConsoleInput();
  printf("%s\n", "Certificate Locate: ");
  printf(" 1 - %s\n 2 - %s\n", "Active", "CA and Serial Number");
  printf("%s: ", "Option");
  fflush(stdout);
  int choice = 0;
  if (ChooseOption(1, 2, &choice) != 0) return 1;
  char user[kUserField];
  std::string id;
  if (choice == 1) {
    char ispb[kIspbField], domain[kDomainField];
    if (AskText("ISPB: ", ispb, sizeof(ispb), false) != 0) return 1;
    if (AskText("User name(ENTER for current user): ", user, sizeof(user), true) != 0) return 1;
    if (AskText("Domain (optional, ENTER for none): ", domain, sizeof(domain), true) != 0) return 1;
    id = ispb;
    if (domain[0] != '\0') id += std::string("@") + domain;
  } else {
    char ca[kCaField] = {}, sn[kSnField];
    if (GetSPBCA(ca) != 0) return 1;
    if (AskText("Serial Number: ", sn, sizeof(sn), false) != 0) return 1;
    if (AskText("User name(ENTER for current user): ", user, sizeof(user), true) != 0) return 1;
    id = std::string(ca) + "@" + sn;
  }
  // Needs user to be set on both paths; AskText leaves an empty string after ENTER, which means
  // the current user and adds nothing.
  if (user[0] != '\0') id = std::string(user) + "/" + id;
  const int rv = PrintSPBCertInfo(session, id.c_str());
  // 1 is a local failure the report has already told.
  if (rv != 0 && rv != 1) PrintLibErrorLine("Error exporting certificate.", rv);
  if (rv == 0) printf("\n\n");
  return rv;
}

// Gathers the participants, files and options, streams the message through SPBEncode, and commits
// the output last. Each earlier return leaves the chosen output name unused.
int HSMSubSPBOptEncode(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char src[kParticipantField], dst[kParticipantField];
  if (AskParticipants(src, dst) != 0) return 1;
  MessageFiles files;
  if (OpenMessageFiles(&files) != 0) return 1;
  BYTE error_code = 0;
  // One byte, typed as two hexadecimal digits. A result of 1 is a cancel; other nonzero results
  // stop the screen without that message.
  const int typed = GetHexaBufferAnswer("Error Code(2, hexa): ", &error_code, 1);
  if (typed == 1) Cancelled();
  if (typed != 0) return 1;
  int special = 0;
  // The field is one byte: a typed value past it is refused, never sent as
  // its low byte (300 would reach the HSM as 44).
  const int special_read = GetIntAnswer("Special Treatment(2, decimal): ", &special, 0, 0xFF, false);
  // A refused value was said by the reader: it is no cancel.
  if (special_read == 1) Cancelled();
  if (special_read != 0) return 1;
  DWORD flags = 0;
  if (YesNo("Encode GEN01 (y/[n]):", 0) == 1) flags |= SPB_ENC_GEN01;
  if (YesNo("Use V3 header (y/[n]):", 0) == 1) flags |= SPB_ENC_V3;
  flags |= GetUseCIPFlag();
  if (CancelledAtEndOfInput()) return 1;
  FileResult local = FileResult::Ok();
  const int rv = SPBEncode(session, OrNull(src), OrNull(dst), &files, error_code,
                           static_cast<BYTE>(special), flags, &local);
  // Looked at before rv, because a local failure also returns 1, which must not be printed as a
  // library code.
  if (!local.ok()) {
    local.Report();
    return 1;
  }
  if (rv != 0) {
    PrintLibErrorLine("Error encoding SPB message.", rv);
    return rv;
  }
  local = files.out.Commit();
  if (!local.ok()) {
    local.Report();
    return 1;
  }
  printf("\n%s\n", "Message encoded successfully.");
  return 0;
}

// The counterpart of the encode screen, with the same order: questions, stream, commit. Expired
// certificates and automatic update are separate arguments, while padding removal travels in the
// flags and is done by the library.
int HSMSubSPBOptDecode(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char src[kParticipantField], dst[kParticipantField];
  if (AskParticipants(src, dst) != 0) return 1;
  MessageFiles files;
  if (OpenMessageFiles(&files) != 0) return 1;
  const BYTE accept_expired = YesNo("Accept Expired Cert (y/[n]): ", 0) == 1 ? 1 : 0;
  const BYTE auto_update = YesNo("Auto Update Cert (y/[n]): ", 0) == 1 ? 1 : 0;
  DWORD flags = 0;
  if (YesNo("Remove Padding (y/[n]): ", 0) == 1) flags |= SPB_DEC_REMOVE_PADDING;
  flags |= GetUseCIPFlag();
  if (CancelledAtEndOfInput()) return 1;
  FileResult local = FileResult::Ok();
  const int rv = SPBDecode(session, OrNull(src), OrNull(dst), &files, accept_expired, auto_update, flags, &local);
  if (!local.ok()) {
    local.Report();
    return 1;
  }
  if (rv != 0) {
    PrintLibErrorLine("Error decoding SPB message.", rv);
    return rv;
  }
  local = files.out.Commit();
  if (!local.ok()) {
    local.Report();
    return 1;
  }
  printf("\n%s\n", "Message decoded successfully.");
  return 0;
}

// Here the padding answer is not a library flag: SPBDumpMessage strips the zeros itself with
// TrailingZeroCount.
int HSMSubSPBOptDumpMessage(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char key_name[kKeyIdBufLen];
  if (AskText("Key Name (HSM): ", key_name, sizeof(key_name), false) != 0) return 1;
  MessageFiles files;
  if (OpenMessageFiles(&files) != 0) return 1;
  const bool remove_padding = YesNo("Remove Padding (y/[n]): ", 0) == 1;
  if (CancelledAtEndOfInput()) return 1;
  int rv = SPBDumpMessage(session, key_name, &files, remove_padding);
  // The output gets its name only if the whole body was decrypted. The commit's own result then
  // replaces rv, so a failed commit prints no success line.
  if (rv == 0) {
    const FileResult committed = files.out.Commit();
    committed.Report();
    rv = committed.HandlerCode();
  }
  if (rv == 0)
    printf("\n%s\n", "Message decoded successfully.");
  else if (rv != 1)
    PrintLibErrorLine("Error decoding SPB message.", rv);
  return rv;
}

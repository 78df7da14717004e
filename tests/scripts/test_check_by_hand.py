# SPDX-License-Identifier: Apache-2.0
"""scripts/check-by-hand on a small tree of its own, and on the product."""
import os
import re
import shutil
import subprocess

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-by-hand")

CLEAN = {
    "platform/files/atomic_file.cpp": 'int f() { return ::open(p, O_CREAT | O_WRONLY, 0600) + ::rename(a, b); }\n',
    "common/reader.cpp": '// atoi(text) in a comment is no call\nconst char* s = "unlink(x) in a string";\n'
                         'int fd = ::open(path, O_RDONLY);\n'
                         'auto e = std::remove(v.begin(), v.end(), 0);\nlist.remove(x);\n',
    "apps/tool/tool_test.cpp": 'int x = atoi(argv[1]);\n',
}


def make_tree(tmp_path, files, allow=""):
    (tmp_path / "scripts").mkdir()
    shutil.copy2(SCRIPT, tmp_path / "scripts" / "check-by-hand")
    for rel, text in {**CLEAN, **files}.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (tmp_path / "scripts" / "by-hand-allow.txt").write_text("# numbers\n# files\n" + allow)


def run(tmp_path):
    r = subprocess.run(["/usr/bin/python3", str(tmp_path / "scripts" / "check-by-hand"), str(tmp_path)],
                       capture_output=True, text=True)
    return r.returncode, r.stderr


def test_a_clean_tree_passes(tmp_path):
    make_tree(tmp_path, {})
    assert run(tmp_path) == (0, "")


# Each row: a piece of product code, and the kind and token it must be
# reported as (None: not a by-hand place).
ROWS = [
    # numbers: the C and C++ conversions, every width and wide form
    ('int n = atoi(text);', ("numbers", "atoi")),
    ('long n = atol(text);', ("numbers", "atol")),
    ('long long n = std::atoll(text);', ("numbers", "atoll")),
    ('double d = atof(text);', ("numbers", "atof")),
    ('long n = std::strtol(text, &end, 10);', ("numbers", "strtol")),
    ('unsigned long n = strtoul(t, nullptr, 10);', ("numbers", "strtoul")),
    ('long long n = strtoll(t, nullptr, 10);', ("numbers", "strtoll")),
    ('unsigned long long n = strtoull(t, nullptr, 16);', ("numbers", "strtoull")),
    ('intmax_t n = strtoimax(t, nullptr, 10);', ("numbers", "strtoimax")),
    ('uintmax_t n = ::strtoumax(t, nullptr, 10);', ("numbers", "strtoumax")),
    ('double d = strtod(t, &end);', ("numbers", "strtod")),
    ('float f = std::strtof(t, &end);', ("numbers", "strtof")),
    ('long double d = strtold(t, &end);', ("numbers", "strtold")),
    ('double d = strtod_l(t, &end, loc);', ("numbers", "strtod_l")),
    ('long n = wcstol(w, nullptr, 10);', ("numbers", "wcstol")),
    ('double d = wcstod(w, nullptr);', ("numbers", "wcstod")),
    ('int n = std::stoi(s);', ("numbers", "stoi")),
    ('long n = std::stol(s);', ("numbers", "stol")),
    ('long long n = std::stoll(s);', ("numbers", "stoll")),
    ('unsigned long n = std::stoul(s);', ("numbers", "stoul")),
    ('unsigned long long n = std::stoull(s);', ("numbers", "stoull")),
    ('float f = std::stof(s);', ("numbers", "stof")),
    ('double d = std::stod(s);', ("numbers", "stod")),
    ('long double d = std::stold(s);', ("numbers", "stold")),
    ('auto r = std::from_chars(b, e, n);', ("numbers", "from_chars")),
    ('int n = std::stoi(\n    s);', ("numbers", "stoi")),
    ('int n = std::\n    stoi(s);', ("numbers", "stoi")),
    # every scanf
    ('sscanf(text, "%3hhu.%u", &a, &b);', ("numbers", "sscanf")),
    ('sscanf(text, "%15s", name);', ("numbers", "sscanf")),
    ('std::fscanf(f, "%d", &n);', ("numbers", "fscanf")),
    ('scanf("%d", &n);', ("numbers", "scanf")),
    ('vfscanf(f, format, args);', ("numbers", "vfscanf")),
    ('swscanf(w, L"%d", &n);', ("numbers", "swscanf")),
    # the toolkit's conversions
    ('int n = wxAtoi(value);', ("numbers", "wxAtoi")),
    ('long n = wxAtol(value);', ("numbers", "wxAtol")),
    ('double d = wxAtof(value);', ("numbers", "wxAtof")),
    ('if (value.ToLong(&n)) {}', ("numbers", "ToLong")),
    ('if (value.ToULong(&n)) {}', ("numbers", "ToULong")),
    ('if (value.ToDouble(&d)) {}', ("numbers", "ToDouble")),
    ('if (value.ToCLong(&n)) {}', ("numbers", "ToCLong")),
    ('if (field->GetValue().ToLongLong(&n)) {}', ("numbers", "ToLongLong")),
    ('std::istringstream in(text); in >> n;', ("numbers", "istringstream")),
    # decimal digits added up by hand
    ("for (char c : s) n = n * 10 + (c - '0');", ("numbers", "digit-loop")),
    ("for (char c : s) {\n  if (c < '0' || c > '9') return false;\n  n = 10 * n + c - '0';\n}",
     ("numbers", "digit-loop")),
    ("n *= 10;\nn += c - '0';", ("numbers", "digit-loop")),
    ("return static_cast<unsigned char>(*p - '0');", ("numbers", "digit-loop")),
    ("n = n * 10 + (c - 48);", ("numbers", "digit-loop")),
    ("if (c >= '0' && c <= '9') return c - '0';", None),
    ("out[i] = static_cast<char>('0' + digit);", None),
    # files: fopen and its forms, every mode (a read today is a write tomorrow)
    ('FILE* f = fopen(path, "w");', ("files", "fopen")),
    ('FILE* f = std::fopen(path, "a+e");', ("files", "fopen")),
    ('FILE* f = ::fopen(path, "r+");', ("files", "fopen")),
    ('FILE* f = std::fopen(path, mode);', ("files", "fopen")),
    ('FILE* f = std::fopen(path, "re");', ("files", "fopen")),
    ('FILE* f = fopen(\n    path,\n    "w");', ("files", "fopen")),
    ('FILE* f = fopen64(path, "w");', ("files", "fopen64")),
    ('freopen(path, "w", stdout);', ("files", "freopen")),
    ('FILE* f = fdopen(fd, "w");', ("files", "fdopen")),
    # C++ streams
    ('std::ifstream in(path, std::ios::binary);', ("files", "ifstream")),
    ('std::ofstream out(path);', ("files", "ofstream")),
    ('std::fstream io(path);', ("files", "fstream")),
    ('std::filebuf buf;', ("files", "filebuf")),
    ('#include <fstream>', None),
    # open and its relatives: write flags, or flags the line does not spell
    ('int fd = ::open(path.c_str(),\n    O_WRONLY | O_TRUNC, 0644);', ("files", "open")),
    ('int fd = open(path, O_RDWR);', ("files", "open")),
    ('int fd = open(path, O_RDWR | O_CLOEXEC);', ("files", "open")),
    ('int fd = open(path, O_APPEND | O_WRONLY);', ("files", "open")),
    ('int fd = open(path, flags, 0600);', ("files", "open")),
    ('int fd = open(path, O_RDONLY | extra);', ("files", "open")),
    ('int fd = open(path, kFlags);', ("files", "open")),
    ('int fd = open64(path, O_CREAT | O_WRONLY, 0600);', ("files", "open64")),
    ('int fd = openat(dir, name, O_RDWR | O_CREAT, 0600);', ("files", "openat")),
    ('int fd = openat(dir, name, flags);', ("files", "openat")),
    ('int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);', None),
    ('int fd = openat(dir, name, O_RDONLY);', None),
    ('int fd = creat(path, 0600);', ("files", "creat")),
    ('int fd = ::creat(path, 0600);', ("files", "creat")),
    ('int fd = mkstemp(name);', ("files", "mkstemp")),
    ('int fd = mkostemp(name, O_CLOEXEC);', ("files", "mkostemp")),
    ('char* d = mkdtemp(name);', ("files", "mkdtemp")),
    ('FILE* t = tmpfile();', ("files", "tmpfile")),
    # truncating, linking, removing, renaming
    ('ftruncate(fd, 0);', ("files", "ftruncate")),
    ('::truncate(path, 0);', ("files", "truncate")),
    ('link(a, b);', ("files", "link")),
    ('linkat(AT_FDCWD, a, AT_FDCWD, b, 0);', ("files", "linkat")),
    ('symlink(target, path);', ("files", "symlink")),
    ('symlinkat(target, dir, name);', ("files", "symlinkat")),
    ('unlink(path);', ("files", "unlink")),
    ('::unlink(\n    path);', ("files", "unlink")),
    ('::unlinkat(dir, name, 0);', ("files", "unlinkat")),
    ('rmdir(path);', ("files", "rmdir")),
    ('remove(path);', ("files", "remove")),
    ('std::remove(path.c_str());', ("files", "remove")),
    ('::remove(path);', ("files", "remove")),
    ('std::rename(a, b);', ("files", "rename")),
    ('rename(a, b);', ("files", "rename")),
    ('renameat(d, a, d, b);', ("files", "renameat")),
    ('renameat2(d, a, d, b, RENAME_NOREPLACE);', ("files", "renameat2")),
    ('mkfifo(path, 0600);', ("files", "mkfifo")),
    # std::filesystem's writers
    ('std::filesystem::remove(p, ec);', ("files", "remove")),
    ('std::filesystem::remove_all(p);', ("files", "remove_all")),
    ('fs::remove(p);', ("files", "remove")),
    ('std::filesystem::rename(a, b);', ("files", "rename")),
    ('std::filesystem::copy(a, b);', ("files", "copy")),
    ('std::filesystem::copy_file(a, b, std::filesystem::copy_options::overwrite_existing);', ("files", "copy_file")),
    ('copy_file(a, b);', ("files", "copy_file")),
    ('std::filesystem::create_symlink(a, b);', ("files", "create_symlink")),
    ('std::filesystem::create_hard_link(a, b);', ("files", "create_hard_link")),
    ('std::filesystem::resize_file(p, 0);', ("files", "resize_file")),
    ('std::filesystem::permissions(p, std::filesystem::perms::all);', ("files", "permissions")),
    # programs run through the shell
    ('FILE* p = popen(command, "r");', ("files", "popen")),
    ('std::system(command.c_str());', ("files", "system")),
    ('system("rm -f x");', ("files", "system")),
    # the toolkit's files
    ('wxFile out(path, wxFile::write);', ("files", "wxFile")),
    ('wxFile out(path, wxFile::write_append);', ("files", "wxFile")),
    ('wxFile out;\nout.Create(path, true);', ("files", "wxFile")),
    ('wxFile out;\nout.Open(path, wxFile::write);', ("files", "wxFile")),
    ('wxFFile out(path, "wb");', ("files", "wxFFile")),
    ('wxFFile out;\nout.Open(path, "a");', ("files", "wxFile")),
    ('wxFFile in(path, "rb");', None),
    ('wxFile in(path);', None),
    ('bool there = wxFile::Exists(path);', None),
    ('wxTextFile text(path);', ("files", "wxTextFile")),
    ('wxFileConfig config(app, vendor, path);', ("files", "wxFileConfig")),
    ('auto c = std::make_unique<wxFileConfig>(app, vendor, path);', ("files", "wxFileConfig")),
    ('auto* c = new wxFileConfig(app, vendor, path);', ("files", "wxFileConfig")),
    ('void Save(wxFileConfig& config);', None),
    ('class wxFileConfig;', None),
    ('wxFileOutputStream out(path);', ("files", "wxFileOutputStream")),
    ('wxFFileOutputStream out(path);', ("files", "wxFFileOutputStream")),
    ('wxTempFile out(path);', ("files", "wxTempFile")),
    ('wxRemoveFile(path);', ("files", "wxRemoveFile")),
    # the TLS library's loaders that open a file by its name
    ('X509_STORE_load_file(store, ca_file.c_str());', ("files", "X509_STORE_load_file")),
    ('if (X509_STORE_load_locations(s, file, nullptr) != 1) return;', ("files", "X509_STORE_load_locations")),
    ('SSL_CTX_load_verify_locations(ctx, ca, nullptr);', ("files", "SSL_CTX_load_verify_locations")),
    ('SSL_CTX_use_certificate_file(ctx, cert, SSL_FILETYPE_PEM);', ("files", "SSL_CTX_use_certificate_file")),
    ('SSL_CTX_use_certificate_chain_file(ctx, chain);', ("files", "SSL_CTX_use_certificate_chain_file")),
    ('::SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM);', ("files", "SSL_CTX_use_PrivateKey_file")),
    ('BIO* b = BIO_new_file(path, "r");', ("files", "BIO_new_file")),
    ('BIO* b = BIO_new_mem_buf(text.data(), n);', None),
    ('wxRenameFile(a, b);', ("files", "wxRenameFile")),
    ('wxCopyFile(a, b);', ("files", "wxCopyFile")),
    # members and look-alikes are no calls
    ('object.rename(a, b);', None),
    ('list.remove(x);', None),
    ('ptr->unlink(x);', None),
    ('auto e = std::remove(v.begin(), v.end(), 0);', None),
    ('void* h = dlopen(name, RTLD_NOW);', None),
    ('int n = my_atoi(text);', None),
    # a digit separator, a character literal or a raw string before the
    # code does not hide it
    ("int big = 1'000'000; unlink(path);", ("files", "unlink")),
    ("long x = 0x1'0000; int n = atoi(t);", ("numbers", "atoi")),
    ("char q = '\\''; unlink(path);", ("files", "unlink")),
    ("char q = '\"'; unlink(path);", ("files", "unlink")),
    ("auto s = R\"(a \" quote)\"; unlink(path);", ("files", "unlink")),
    ("auto s = R\"x(a )\" \" )x\"; unlink(path);", ("files", "unlink")),
    ("auto s = u8R\"(it's)\"; unlink(path);", ("files", "unlink")),
    ("auto s = R\"(\nline ' two\n)\";\nunlink(path);", ("files", "unlink")),
    ("double e = 1e-5; unlink(path);", ("files", "unlink")),
    ('const char* s = "unlink(x) in a string";', None),
    ('auto s = R"(fopen(p, "w") in a raw string)";', None),
    ('// unlink(x) in a comment', None),
    # a macro's body is code
    ('#define C(s) strtol((s), nullptr, 10)', ("numbers", "strtol")),
    ('#define O(p) fopen((p), "w")', ("files", "fopen")),
    ('#  define R(a) ::unlink(a)', ("files", "unlink")),
    ('#include <cstdlib>\n#if defined(HAVE_X)\n#endif', None),
    # a name used without a call right after it
    ('long n = (strtol)(s, 0, 10);', ("numbers", "strtol")),
    ('FILE* f = (fopen)(p, "w");', ("files", "fopen")),
    ('auto f = &sscanf;', ("numbers", "sscanf")),
    ('auto f = &fopen;', ("files", "fopen")),
    ('unsigned long (*f)(const char*, char**, int) = std::strtoul;', ("numbers", "strtoul")),
    ('decltype(&fopen) f = nullptr;', ("files", "fopen")),
    ('auto g = ::unlink;', ("files", "unlink")),
    ('bool ok = ready && link;', None),
    ('Show(system, link);', None),
    ('int (*f)(int) = &::abs;', None),
    # digits added up however the digit was taken
    ("if (*p >= '0' && *p <= '9') d = *p - '0';\nn = n * 10 + d;", ("numbers", "digit-loop")),
    ("n = n * 10 + (c & 0x0f);", ("numbers", "digit-loop")),
    ("n = n * 10 + (c ^ '0');", ("numbers", "digit-loop")),
    ("if (c >= L'0' && c <= L'9') n = n * 10;\nint d = c - L'0';", ("numbers", "digit-loop")),
    ("int d = c - L'0';", ("numbers", "digit-loop")),
    ("int d = c - u8'0';", ("numbers", "digit-loop")),
    ("n *= 10u;", ("numbers", "digit-loop")),
    ("n *= 10UL;", ("numbers", "digit-loop")),
    ("int d = static_cast<int>(c) - static_cast<int>('0');", ("numbers", "digit-loop")),
    ("int d = c - (int)'0';", ("numbers", "digit-loop")),
    ("auto d = std::string_view(\"0123456789\").find(c);", ("numbers", "digit-loop")),
    ("const char* at = strchr(\"0123456789\", c);", ("numbers", "digit-loop")),
    ("out[i] = \"0123456789\"[d];", None),
    ("int cents = euros * 100 + rest;", None),
    ("size_t width = n * 10;", None),
    ("char c = static_cast<char>('0' + d);", None),
    # streams read into a variable, whatever makes the stream
    ("std::istringstream(s) >> n;", ("numbers", "istringstream")),
    ("std::istringstream{s} >> n;", ("numbers", "istringstream")),
    ("auto in = std::istringstream(s);\nin >> n;", ("numbers", "istringstream")),
    ("}\nvoid g(std::istringstream& in) {\n  in >> n;", ("numbers", "istringstream")),
    ("std::vector<int> v{std::istream_iterator<int>(in), {}};", ("numbers", "istream_iterator")),
    ("std::cin >> n;", ("numbers", "istringstream")),
    ("std::ostringstream out; out << n;", None),
    ("std::string s = std::istringstream(t).str();", None),
    # std::filesystem under another name, or brought in bare
    ("namespace stdfs = std::filesystem;\nstdfs::remove(a);", ("files", "remove")),
    ("namespace myfs = std::filesystem;\nmyfs::rename(a, b);", ("files", "rename")),
    ("using namespace std::filesystem;\ncreate_symlink(a, b);", ("files", "create_symlink")),
    ("using namespace std::filesystem;\nresize_file(p, 0);", ("files", "resize_file")),
    ("using namespace std::filesystem;\ncopy(a, b);", ("files", "copy")),
    ("using namespace std::filesystem;\nremove_all(p);", ("files", "remove_all")),
    ("using namespace std::filesystem;\nremove(a, ec);", ("files", "remove")),
    ("using std::filesystem::remove;\nremove(a, ec);", ("files", "remove")),
    ("namespace stdfs = std::filesystem;\nbool there = stdfs::exists(a);", None),
    ("using namespace std::filesystem;\nauto e = remove(v.begin(), v.end(), 0);", None),
    ("auto e = std::remove(v.begin(), v.end(), 0);\nstd::copy(a, b, c);", None),
    # flags held in a constant of ours hide what they are
    ("static const int O_VQX = O_WRONLY | O_CREAT;\nint fd = open(p, O_VQX, 0600);", ("files", "open")),
    ("int fd = open(p, O_RDONLY | O_CLOEXEC | O_DIRECTORY);", None),
    # raw system calls and programs run
    ("syscall(SYS_openat, AT_FDCWD, p, O_WRONLY | O_CREAT, 0600);", ("files", "syscall")),
    ("syscall(SYS_unlink, a);", ("files", "syscall")),
    ("::syscall(SYS_renameat2, d, a, d, b, 0);", ("files", "syscall")),
    ("syscall(number, a);", ("files", "syscall")),
    ("long id = syscall(SYS_gettid);", None),
    ('execl("/bin/sh", "sh", "-c", command, nullptr);', ("files", "execl")),
    ('execlp("sh", "sh", "-c", command, nullptr);', ("files", "execlp")),
    ("execv(path, argv);", ("files", "execv")),
    ("execvp(name, argv);", ("files", "execvp")),
    ("execve(path, argv, envp);", ("files", "execve")),
    ("posix_spawn(&pid, path, nullptr, nullptr, argv, environ);", ("files", "posix_spawn")),
    ("posix_spawnp(&pid, name, &actions, nullptr, argv, environ);", ("files", "posix_spawnp")),
    ("posix_spawn_file_actions_init(&actions);", None),
    # the library's inner names and other libraries' conversions
    ("int n = boost::lexical_cast<int>(s);", ("numbers", "lexical_cast")),
    ('__isoc99_sscanf(s, "%d", &n);', ("numbers", "__isoc99_sscanf")),
    ("long n = __strtol_internal(s, nullptr, 10, 0);", ("numbers", "__strtol_internal")),
]


def row_id(row):
    return row[0].replace("\n", " ")[:48]


@pytest.mark.parametrize("code,expected", ROWS, ids=[row_id(r) for r in ROWS])
def test_each_form_is_found(tmp_path, code, expected):
    make_tree(tmp_path, {"libclient/x/new.cpp": "void f() {\n" + code + "\n}\n"})
    rc, err = run(tmp_path)
    if expected is None:
        assert (rc, err) == (0, "")
        return
    kind, token = expected
    assert rc == 1
    assert re.search(r"libclient/x/new\.cpp:\d+: " + kind + " " + re.escape(token) + ":", err), err
    # An entry naming each place and why: then it passes.
    places = re.findall(r"naming the place and why: (.*) \| <why>$", err, re.M)
    (tmp_path / "scripts" / "by-hand-allow.txt").write_text(
        "".join(f"{p} | because this place needs it\n" for p in places))
    assert run(tmp_path) == (0, "")


# Each folder and file suffix the product has is read.
# A tests/ folder inside a product folder, or a header named like a test, is
# built into the product (only *_test.cpp goes into a test binary).
@pytest.mark.parametrize("rel", ["include/velkor/extra.h", "bench/b.cpp", "examples/e.c", "common/x.inl",
                                 "common/x.hpp", "common/x.hh", "common/x.cc", "common/x.c", "apps/a/a.cxx",
                                 "engines/e/e.ipp", "common/x.C", "apps/a/tests/helper.cpp",
                                 "libclient/tests/x_test.h", "common/x_test.c"])
def test_every_folder_and_suffix_is_read(tmp_path, rel):
    make_tree(tmp_path, {rel: "void f() { unlink(p); }\n"})
    rc, err = run(tmp_path)
    assert rc == 1 and f"{rel}:1: files unlink:" in err


def test_an_entry_names_a_place_not_a_call(tmp_path):
    read = 'void f() {\n  FILE* f = fopen(p, "r");\n}\n'
    make_tree(tmp_path, {"libclient/x/new.cpp": read},
              allow='libclient/x/new.cpp | FILE* f = fopen(p, "r"); | read only\n')
    assert run(tmp_path) == (0, "")
    # A write added beside the allowed read is a place of its own.
    (tmp_path / "libclient/x/new.cpp").write_text(read + 'void g() {\n  FILE* f = fopen(p, "w");\n}\n')
    rc, err = run(tmp_path)
    assert rc == 1 and "libclient/x/new.cpp:5: files fopen:" in err
    # The allowed place itself turned into a write is no longer the place.
    (tmp_path / "libclient/x/new.cpp").write_text(read.replace('"r"', '"w"'))
    rc, err = run(tmp_path)
    assert rc == 1 and "libclient/x/new.cpp:2: files fopen:" in err and "stale" in err
    # So is a mode changed on the next line of a call over two lines.
    two = 'void f() {\n  FILE* f = fopen(p,\n      "r");\n}\n'
    (tmp_path / "libclient/x/new.cpp").write_text(two)
    (tmp_path / "scripts" / "by-hand-allow.txt").write_text(
        'libclient/x/new.cpp | FILE* f = fopen(p, "r"); | read only\n')
    assert run(tmp_path) == (0, "")
    (tmp_path / "libclient/x/new.cpp").write_text(two.replace('"r"', '"w"'))
    rc, err = run(tmp_path)
    assert rc == 1 and "libclient/x/new.cpp:2: files fopen:" in err


def test_a_marker_comment_names_a_place(tmp_path):
    code = 'void f() {\n  // by-hand: null-out\n  int fd = open("/dev/null", O_WRONLY);\n}\n'
    make_tree(tmp_path, {"apps/a/a.cpp": code}, allow="apps/a/a.cpp | @null-out | stands in for an output\n")
    assert run(tmp_path) == (0, "")
    # The marker covers its own line and the next only.
    (tmp_path / "apps/a/a.cpp").write_text(code + 'void g() {\n  int fd = open("/dev/null", O_WRONLY);\n}\n')
    rc, err = run(tmp_path)
    assert rc == 1 and "apps/a/a.cpp:6: files open:" in err


def test_a_text_entry_names_one_place(tmp_path):
    one = '  FILE* f = fopen(p, "r");\n'
    make_tree(tmp_path, {"libclient/x/new.cpp": "void f() {\n" + one + "}\n"},
              allow='libclient/x/new.cpp | FILE* f = fopen(p, "r"); | read only\n')
    assert run(tmp_path) == (0, "")
    # The allowed line copied into another function is a second place.
    (tmp_path / "libclient/x/new.cpp").write_text("void f() {\n" + one + "}\nvoid g() {\n" + one + "}\n")
    rc, err = run(tmp_path)
    assert rc == 1 and "by-hand-allow.txt:3: names 2 places in libclient/x/new.cpp (lines 2, 5)" in err


@pytest.mark.parametrize("code,problem", [
    # one marker name on two places
    ('void f() {\n  // by-hand: rd\n  FILE* a = fopen(p, "r");\n  // by-hand: rd\n  FILE* b = fopen(q, "w");\n}\n',
     "by-hand-allow.txt:3: names 2 places in apps/a/a.cpp (lines 3, 5)"),
    # a marker in a string is no marker
    ('void f() {\n  FILE* a = fopen(p, "r"); const char* s = "by-hand: rd";\n}\n', "apps/a/a.cpp:2: files fopen"),
    # a marker after code on the line above covers that line only
    ('void f() {\n  int x = 0;  // by-hand: rd\n  FILE* b = fopen(q, "w");\n}\n', "apps/a/a.cpp:3: files fopen"),
    # two calls on one line: the second would hide behind the first's entry
    ('void f() {\n  FILE* a = fopen(p, "r"); FILE* b = fopen(q, "w");  // by-hand: rd\n}\n',
     "apps/a/a.cpp:2: 2 by-hand places on one line (fopen, fopen)"),
    ('void f() {\n  FILE* a = fopen(p, "r"); unlink(q);  // by-hand: rd\n}\n',
     "apps/a/a.cpp:2: 2 by-hand places on one line (fopen, unlink)"),
])
def test_a_marker_names_one_place_in_a_comment(tmp_path, code, problem):
    make_tree(tmp_path, {"apps/a/a.cpp": code}, allow="apps/a/a.cpp | @rd | read only\n")
    rc, err = run(tmp_path)
    assert rc == 1 and problem in err, err


@pytest.mark.parametrize("code", [
    'void f() {\n  // by-hand: rd\n  FILE* a = fopen(p, "r");\n}\n',
    'void f() {\n  FILE* a = fopen(p, "r");  // by-hand: rd\n}\n',
    'void f() {\n  FILE* a = fopen(p, "r");  /* by-hand: rd */\n}\n',
    "void f() {\n  n = n * 10 + (c - '0');  // by-hand: rd\n}\n",
])
def test_a_marker_in_a_comment_names_its_place(tmp_path, code):
    make_tree(tmp_path, {"apps/a/a.cpp": code}, allow="apps/a/a.cpp | @rd | read only\n")
    assert run(tmp_path) == (0, "")


def test_two_calls_on_one_line_are_refused_even_with_an_entry(tmp_path):
    line = 'FILE* a = fopen(p, "r"); FILE* b = fopen(q, "w");'
    make_tree(tmp_path, {"libclient/x/new.cpp": "void f() {\n  " + line + "\n}\n"},
              allow=f"libclient/x/new.cpp | {line} | read only\n")
    rc, err = run(tmp_path)
    assert rc == 1 and "libclient/x/new.cpp:2: 2 by-hand places on one line (fopen, fopen)" in err


def test_a_stale_allow_line_fails(tmp_path):
    make_tree(tmp_path, {}, allow="common/reader.cpp | unlink(path); | it used to remove a file\n")
    rc, err = run(tmp_path)
    assert rc == 1
    assert "by-hand-allow.txt:3: stale: no by-hand place 'unlink(path);' in common/reader.cpp" in err


@pytest.mark.parametrize("entry", ["apps/a/a.cpp | void f() { unlink(p); }\n",
                                   "apps/a/a.cpp | void f() { unlink(p); } | \n",
                                   "apps/a/a.cpp files unlink because\n"])
def test_an_allow_line_without_a_reason_fails(tmp_path, entry):
    make_tree(tmp_path, {"apps/a/a.cpp": "void f() { unlink(p); }\n"}, allow=entry)
    rc, err = run(tmp_path)
    assert rc == 1
    assert "expected '<path> | <text of the place or @marker> | <why>'" in err


def test_only_the_shared_pieces_are_exempt(tmp_path):
    make_tree(tmp_path, {"platform/other.cpp": "void f() { unlink(p); }\n"})
    rc, err = run(tmp_path)
    assert rc == 1 and "platform/other.cpp:1: files unlink:" in err


def test_the_product_passes():
    r = subprocess.run(["/usr/bin/python3", SCRIPT, ROOT], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr

/*
 * Computes SHA-256 digests by streaming files through OpenSSL, or records sizes alone for digests
 * that come later. digest_file handles one path; the two list functions run it in turn or on
 * threads, and both keep the order of the paths. A file that cannot be opened or read ends in a
 * GranuleError.
 */
#include "granule/provenance.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>

#include "granule/granule_reader.h"

namespace aod::granule {

FileDigest digest_file(const std::string& path) {
  // Reads errno as it stands, so call it straight after the C call that failed.
  const auto fail = [&](const char* what) {
    throw GranuleError(path + ": " + what + ": " + std::strerror(errno));
  };
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"),
                                                          &std::fclose);
  if (!f) fail("cannot open to checksum");
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw GranuleError(path + ": SHA-256 is not available");
  }
  FileDigest d;
  d.name = path;
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) {
      EVP_DigestUpdate(ctx.get(), buf.data(), n);
      d.size += n;
    }
    // A short read means end of file or an error, and only ferror tells which. A file of exactly 1
    // MiB takes a second read, of 0 bytes.
    if (n < buf.size()) {
      if (std::ferror(f.get()) != 0) fail("cannot read to checksum");
      break;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    // High four bits first: byte 0xa7 gives "a7", and 32 bytes give 64 characters.
    d.sha256 += kHex[md[i] >> 4];
    d.sha256 += kHex[md[i] & 15];
  }
  return d;
}

std::vector<FileDigest> undigested_files(const std::vector<std::string>& paths) {
  std::vector<FileDigest> out;
  for (const std::string& p : paths) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(p, ec);
    if (ec) throw GranuleError(p + ": cannot open to checksum: " + ec.message());
    // As many zeros as a real digest has hex digits.
    out.push_back({p, static_cast<std::uint64_t>(size), std::string(64, '0')});
  }
  return out;
}

std::vector<FileDigest> digest_files(const std::vector<std::string>& paths) {
  std::vector<FileDigest> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) out.push_back(digest_file(p));
  return out;
}

std::vector<FileDigest> digest_files_side_by_side(const std::vector<std::string>& paths) {
  // SHA-256 is one chain per file: the run waits for the largest file's
  // (the urban grid, most of the bytes), with every other file beside it.
  std::vector<FileDigest> out(paths.size());
  std::vector<std::exception_ptr> errors(paths.size());
  const auto digest = [&](std::size_t k) {
    try {
      // Each call touches only slot k of vectors sized beforehand, so no lock is needed.
      out[k] = digest_file(paths[k]);
    } catch (...) {
      // An exception leaving a thread's function would end the process, so it is kept for the
      // caller.
      errors[k] = std::current_exception();
    }
  };
  {
    // Leaving this block joins the threads; only then may errors and out be read.
    std::vector<std::jthread> others;
    for (std::size_t k = 1; k < paths.size(); ++k) others.emplace_back(digest, k);
    if (!paths.empty()) digest(0);
  }
  // The first failing file in order, as one pass over them would report.
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  return out;
}

}  // namespace aod::granule

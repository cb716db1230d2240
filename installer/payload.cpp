/*
 * Reads and unpacks a zip archive held in memory, using libzip. openArchive wraps the bytes in a
 * read-only buffer source and returns a handle that is discarded when it leaves scope; readEntry
 * and extractArchive each open their own handle from the same bytes. extractArchive cleans the
 * target folder, then writes the entries in archive order, refusing any whose normalized path does
 * not begin with the folder plus one separator. C runtime error numbers become French texts
 * through systemErrorText.
 */
#include "installer/payload.h"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/files.h"

namespace bm::installer {

namespace {

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

// The error number's French text goes in parentheses, e.g. "écriture de x impossible (disque
// plein)" for ENOSPC.
[[noreturn]] void failWith(const std::string& what, int error) {
  throw std::runtime_error(what + " (" + systemErrorText(error) + ")");
}

// The folder in its cleaned form: no "." or "..", single separators, no trailing separator.
std::filesystem::path cleaned(const std::filesystem::path& folder) {
  // lexically_normal keeps a trailing separator as an empty filename, so "/opt/app/" stays
  // "/opt/app/" until the next line turns it into "/opt/app"; a bare root such as "/" is left as
  // it is.
  auto path = folder.lexically_normal();
  if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
  return path;
}

void createFolder(const std::filesystem::path& folder, const std::string& shownName) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw std::runtime_error("création du dossier " + shownName + " impossible (" + systemErrorText(ec.value()) + ")");
  // Only the creation must succeed; a failure to set 0755 is ignored.
  std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
}

using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

Archive openArchive(std::string_view archive) {
  zip_error_t error;
  zip_error_init(&error);
  // With freep 0 libzip never frees the caller's bytes, so `archive` must outlive the returned
  // handle.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  Archive zip(source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr);
  if (!zip) {
    // The source belongs to the caller until zip_open_from_source succeeds, so on failure it is
    // freed here.
    if (source) zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw std::runtime_error("archive d'installation illisible (" + text + ")");
  }
  zip_error_fini(&error);
  return zip;
}

}  // namespace

std::optional<std::string> readEntry(std::string_view archive, const std::string& name) {
  try {
    auto zip = openArchive(archive);
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen(zip.get(), name.c_str(), 0));
    if (!entry) return std::nullopt;
    std::string content;
    char buffer[65536];
    zip_int64_t n;
    while ((n = zip_fread(entry.get(), buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
    // A read error drops whatever was gathered so far, so no partial entry is ever returned.
    if (n < 0) return std::nullopt;
    return content;
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

std::string systemErrorText(int error) {
  switch (error) {
    case ENOSPC: return "disque plein";
    case EACCES:
    case EPERM: return "accès refusé";
    case EROFS: return "dossier en lecture seule";
    case EBUSY:
    case ETXTBSY: return "fichier en cours d'utilisation";
    case ENOENT: return "fichier ou dossier introuvable";
    case ENAMETOOLONG: return "chemin trop long";
    case EIO: return "erreur d'entrée-sortie du disque";
    // Numbers not listed above get std::generic_category's message.
    default: return std::generic_category().message(error);
  }
}

void extractArchive(std::string_view archive, const std::filesystem::path& folder) {
  auto zip = openArchive(archive);

  const std::filesystem::path root = cleaned(folder);
  createFolder(root, root.string());
  // Without the separator, a prefix test against "/opt/app" would also let "/opt/app2/x" through.
  const auto guard = (root / "").native();  // the cleaned folder and one separator

  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* stored = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!stored) throw std::runtime_error("archive d'installation illisible (entrée sans nom)");
    const std::string name = stored;
    std::string relative = name;
    for (char& c : relative)
      if (c == '/' || c == '\\') c = static_cast<char>(std::filesystem::path::preferred_separator);
    const std::filesystem::path target = (root / pathFromUtf8(relative)).lexically_normal();
    // Normalizing resolves "..", so "../x" lands outside and fails here, and an absolute name such
    // as "/etc/x" replaces the root in `/` and fails too.
    if (!target.native().starts_with(guard)) throw std::runtime_error("chemin invalide dans l'archive : " + name);
    // A name ending in '/' is a directory entry; its creation error is ignored, because a later
    // file under it would fail in createFolder.
    if (name.ends_with('/')) {
      std::error_code ignored;
      std::filesystem::create_directories(target, ignored);
      continue;
    }
    // The parent is created for each file, so an archive without directory entries still unpacks.
    createFolder(target.parent_path(), name);
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0));
    if (!entry) throw std::runtime_error("lecture de " + name + " dans l'archive impossible");
    // errno is cleared so a stale value is not reported; when the stream sets none, EACCES is
    // assumed.
    errno = 0;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) failWith("écriture de " + name + " impossible", errno ? errno : EACCES);
    char buffer[65536];
    while (true) {
      zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
      if (n < 0) throw std::runtime_error("lecture de " + name + " dans l'archive impossible (archive abîmée)");
      if (n == 0) break;
      errno = 0;
      if (!out.write(buffer, static_cast<std::streamsize>(n))) failWith("écriture de " + name + " impossible", errno ? errno : EIO);
    }
    entry.reset();
    errno = 0;
    // Closing flushes the stream's buffer, so a full disk may show only here.
    out.close();
    if (!out) failWith("écriture de " + name + " impossible", errno ? errno : EIO);
    std::error_code ignored;
    std::filesystem::permissions(target, std::filesystem::perms(0755), ignored);
  }
}

}  // namespace bm::installer

// Build tool: writes the installer's zip archive. make-payload <archive> <level> <entry>=<file>...
// Entries go in the order given, each compressed with deflate at <level> (1 fastest, 9 smallest:
// about three times the time of level 1 for a sixth less).
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4 || std::strlen(argv[2]) != 1 || argv[2][0] < '1' || argv[2][0] > '9') {
    std::fprintf(stderr, "usage: make-payload <archive> <level 1-9> <entry>=<file>...\n");
    return 2;
  }
  const zip_uint32_t level = static_cast<zip_uint32_t>(argv[2][0] - '0');
  int error = 0;
  zip_t* archive = zip_open(argv[1], ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) {
    std::fprintf(stderr, "make-payload: cannot create %s (libzip error %d)\n", argv[1], error);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    std::string argument = argv[i];
    auto eq = argument.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "make-payload: %s is not <entry>=<file>\n", argv[i]);
      zip_discard(archive);
      return 2;
    }
    std::string entry = argument.substr(0, eq), file = argument.substr(eq + 1);
    zip_source_t* source = zip_source_file(archive, file.c_str(), 0, -1);
    zip_int64_t index = source ? zip_file_add(archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0 || zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, level) != 0) {
      std::fprintf(stderr, "make-payload: %s: %s\n", file.c_str(), zip_strerror(archive));
      if (source && index < 0) zip_source_free(source);
      zip_discard(archive);
      return 1;
    }
  }
  if (zip_close(archive) != 0) {
    std::fprintf(stderr, "make-payload: %s: %s\n", argv[1], zip_strerror(archive));
    zip_discard(archive);
    return 1;
  }
  return 0;
}

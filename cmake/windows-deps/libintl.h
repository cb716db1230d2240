/* The identity message catalogue: GLib links against libintl, the programs show no GLib texts. */
#ifndef BM_LIBINTL_H
#define BM_LIBINTL_H
#ifdef __cplusplus
extern "C" {
#endif
/* `format_arg` tells the compiler that the marked argument is the string returned, so printf
   format checks still see through these calls. */
#define BM_FMT(n) __attribute__((format_arg(n)))
char* gettext(const char* msgid) BM_FMT(1);
char* dgettext(const char* domain, const char* msgid) BM_FMT(2);
char* dcgettext(const char* domain, const char* msgid, int category) BM_FMT(2);
/* Both strings are marked, since either one may be returned. */
char* ngettext(const char* msgid, const char* plural, unsigned long n) BM_FMT(1) BM_FMT(2);
char* dngettext(const char* domain, const char* msgid, const char* plural, unsigned long n) BM_FMT(2) BM_FMT(3);
char* dcngettext(const char* domain, const char* msgid, const char* plural, unsigned long n, int category)
    BM_FMT(2) BM_FMT(3);
/* These three carry no mark because they return domain or codeset names, not texts passed to
   printf. */
char* textdomain(const char* domain);
char* bindtextdomain(const char* domain, const char* dir);
char* bind_textdomain_codeset(const char* domain, const char* codeset);
#undef BM_FMT
#ifdef __cplusplus
}
#endif
#endif

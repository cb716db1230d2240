// The IMAP response framer and parser, modified UTF-7 and the FETCH helpers.
#include <gtest/gtest.h>

#include "engine/mail/imap/fetch.h"
#include "engine/mail/imap/response.h"
#include "engine/mail/imap/utf7.h"

namespace bm::mail::imap {
namespace {

// The helper requires the framer to take the whole text as one response, then parses exactly that
// slice.
Response parse(std::string_view text) {
  ResponseFramer framer;
  size_t size = framer.feed(text);
  EXPECT_EQ(size, text.size()) << text;
  return parseResponse(text.substr(0, size));
}

TEST(ImapFramer, WaitsForLiteralsAndCutsAfterTheLine) {
  std::string stream = "* 1 FETCH (UID 5 BODY[] {11}\r\nhello\r\nworld FLAGS (\\Seen))\r\n* 2 EXISTS\r\n";
  ResponseFramer framer;
  // Fed byte by byte, the first response ends only after its literal and the rest of its line.
  size_t end = 0;
  // feed returns 0 until a response is complete. Feeding ever longer prefixes, the first nonzero
  // result must fall after the {11} literal and the rest of its line, even though the literal
  // holds a CRLF.
  for (size_t n = 1; n <= stream.size() && !end; ++n) end = framer.feed(std::string_view(stream).substr(0, n));
  EXPECT_EQ(end, stream.find("* 2"));
  // The framer is reset before the second response, so no state from the first one carries over.
  framer.reset();
  EXPECT_EQ(framer.feed(std::string_view(stream).substr(end)), stream.size() - end);
}

TEST(ImapFramer, RefusesOversizedLiteralsAndLines) {
  ResponseFramer framer;
  // The oversized literal is refused as soon as its size is announced, before any of its bytes
  // arrive.
  EXPECT_THROW(framer.feed("* 1 FETCH (BODY[] {999999999999}\r\n"), ProtocolError);
  ResponseFramer lines;
  std::string longLine(Limits::LINE + 10, 'a');
  EXPECT_THROW(lines.feed(longLine), ProtocolError);
}

TEST(ImapParser, StatusResponsesWithCodes) {
  // A tagged status line yields the tag, the status, the bracketed code with its arguments, and
  // the remaining text.
  auto r = parse("a3 OK [APPENDUID 38505 3955] APPEND completed\r\n");
  EXPECT_EQ(r.kind, Response::Kind::Tagged);
  EXPECT_EQ(r.tag, "a3");
  EXPECT_EQ(r.status, "OK");
  EXPECT_EQ(r.code, "APPENDUID");
  ASSERT_EQ(r.codeArgs.size(), 2u);
  EXPECT_EQ(r.codeArgs[1].number(), 3955u);
  EXPECT_EQ(r.text, "APPEND completed");

  auto flags = parse("* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n");
  EXPECT_EQ(flags.code, "PERMANENTFLAGS");
  ASSERT_EQ(flags.codeArgs.size(), 1u);
  // The parenthesized flag list is one code argument holding three items, \* among them.
  EXPECT_EQ(flags.codeArgs[0].items.size(), 3u);

  auto alert = parse("* NO [ALERT] Disk full\r\n");
  EXPECT_EQ(alert.status, "NO");
  EXPECT_EQ(alert.code, "ALERT");
  EXPECT_EQ(parse("+ idling\r\n").kind, Response::Kind::Continuation);
  EXPECT_EQ(parse("* BYE\r\n").status, "BYE");
}

TEST(ImapParser, FetchWithEnvelopeBodyStructureAndLiterals) {
  std::string text =
      "* 12 FETCH (UID 4827 FLAGS (\\Seen $Forwarded) INTERNALDATE \" 7-Mar-2025 09:15:02 +0100\" "
      "ENVELOPE (\"Fri, 7 Mar 2025 09:15:02 +0100\" {9}\r\nSujet \"x\" "
      "((\"Jean \\\"JD\\\"\" NIL \"jean\" \"example.org\")) NIL NIL "
      "((NIL NIL \"team\" NIL)(\"A\" NIL \"a\" \"x.org\")(NIL NIL NIL NIL)) NIL NIL NIL \"<m1@example.org>\") "
      "BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 10 1 NIL NIL NIL NIL)"
      "(\"application\" \"pdf\" (\"name\" \"f.pdf\") NIL NIL \"base64\" 100 NIL (\"ATTACHMENT\" (\"filename\" \"f.pdf\")) NIL NIL) "
      "\"mixed\" (\"boundary\" \"b\") NIL NIL NIL) BODY[HEADER.FIELDS (MESSAGE-ID)] {4}\r\nab\r\n BODY[] {3}\r\nxyz)\r\n";
  // The subject comes as the literal {9}, and the escaped quotes in the sender's name are
  // unescaped.
  auto r = parse(text);
  EXPECT_EQ(r.name, "FETCH");
  EXPECT_EQ(r.number, 12u);
  auto d = readFetch(r);
  EXPECT_EQ(d.uid, 4827u);
  // The flag lookup matches without regard to case: \\SEEN finds \Seen.
  EXPECT_TRUE(d.hasFlag("\\SEEN"));
  EXPECT_FALSE(d.hasFlag("\\Flagged"));
  ASSERT_TRUE(d.envelope);
  EXPECT_EQ(d.envelope->subject, "Sujet \"x\"");
  ASSERT_EQ(d.envelope->from.size(), 1u);
  EXPECT_EQ(d.envelope->from[0].name, "Jean \"JD\"");
  EXPECT_EQ(d.envelope->from[0].address(), "jean@example.org");
  // Group markers (NIL host) are not addresses.
  ASSERT_EQ(d.envelope->to.size(), 1u);
  EXPECT_EQ(d.envelope->to[0].address(), "a@x.org");
  EXPECT_EQ(d.envelope->messageId, "<m1@example.org>");
  // The attachment is found through the pdf part's ATTACHMENT disposition.
  EXPECT_TRUE(d.attachmentInStructure);
  EXPECT_EQ(d.source, "xyz");
  EXPECT_EQ(d.headerFields, "ab\r\n");
  // The +0100 offset is applied, giving milliseconds since the epoch.
  EXPECT_EQ(parseInternalDate(d.internalDate), 1741335302000);
}

TEST(ImapParser, AttachmentOnlyFromDispositions) {
  auto inlineOnly = parse(
      "* 1 FETCH (BODYSTRUCTURE (\"text\" \"plain\" (\"name\" \"attachment\") NIL \"attachment\" \"7bit\" 1 1 NIL "
      "(\"inline\" NIL) NIL NIL))\r\n");
  // The part's name and description both say "attachment", but its disposition is inline, so it
  // does not count.
  EXPECT_FALSE(readFetch(inlineOnly).attachmentInStructure);
}

TEST(ImapParser, HostileInputFailsCleanly) {
  const char* cases[] = {
      "* 1 FETCH (UID 1\r\n",          // unclosed list
      "* 1 FETCH (BODY[] {10}\r\nab)\r\n",  // literal longer than the data
      "* LIST (\\Noselect \"/\" \"unterminated\r\n",
      "\r\n",
      "a1 EXISTS\r\n",  // tagged without a status
      "* 99999999999 EXISTS\r\n",
  };
  // Each malformed line must raise ProtocolError instead of yielding a partial response. The last
  // one's message number does not fit in 32 bits.
  for (const char* text : cases) EXPECT_THROW(parseResponse(text), ProtocolError) << text;
  std::string deep = "* X " + std::string(200, '(') + std::string(200, ')') + "\r\n";
  // Two hundred nested parentheses exceed the parser's depth bound.
  EXPECT_THROW(parseResponse(deep), ProtocolError);
}

TEST(ImapParser, StaysLinearOnHostileLines) {
  // Lines just under the 16 MB limit: a parser that rescans the line for every '[' never ends.
  const size_t size = Limits::LINE - 64;
  std::string pairs;
  pairs.reserve(size);
  while (pairs.size() < size) pairs += "[]";
  // The balanced "[]" pairs are read as part of one atom, "X" plus the pairs, so its length is
  // pairs.size() + 1.
  auto parsed = parseResponse("* 1 FETCH (X" + pairs + ")\r\n");
  ASSERT_EQ(parsed.data.size(), 1u);
  EXPECT_EQ(parsed.data[0].items.at(0).text.size(), pairs.size() + 1);
  for (const std::string& hostile : {"* 1 FETCH (X" + std::string(size, '[') + ")\r\n",
                                     "* SEARCH " + std::string(size, '[') + "\r\n",
                                     "* 1 FETCH (" + std::string(size, '{') + "\r\n"})
    EXPECT_THROW(parseResponse(hostile), ProtocolError) << hostile.substr(0, 16);
  // Values are bounded too: two million numbers would take hundreds of megabytes.
  std::string many = "* SEARCH";
  // 2 << 20 is 2,097,152 values, more than the parser allows in one response.
  for (int i = 0; i < (2 << 20); ++i) many += " 7";
  EXPECT_THROW(parseResponse(many + "\r\n"), ProtocolError);
}

TEST(ImapQuoted, QuotesOrAsksForALiteral) {
  // Quotes and backslashes are escaped with a backslash.
  EXPECT_EQ(quoted("a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
  EXPECT_EQ(quoted(""), "\"\"");
  // Returns nothing for CR, LF or non-ASCII text, which then has to go as a literal.
  EXPECT_FALSE(quoted("ligne\r\nsuivante"));
  EXPECT_FALSE(quoted("crème"));
}

TEST(ModifiedUtf7, RoundTripsAndKnownForms) {
  struct Case {
    const char* utf8;
    const char* wire;
  } cases[] = {
      {"Éléments envoyés", "&AMk-l&AOk-ments envoy&AOk-s"},
      {"Tom & Jerry", "Tom &- Jerry"},
      {"INBOX", "INBOX"},
      {"日本語", "&ZeVnLIqe-"},
      {"😀 x", "&2D3eAA- x"},
  };
  for (const auto& c : cases) {
    // Each case must encode to the wire form and decode back. "&" alone is written as "&-".
    EXPECT_EQ(encodeMailboxName(c.utf8), c.wire);
    EXPECT_EQ(decodeMailboxName(c.wire), c.utf8);
  }
  // Not modified UTF-7: shown as the server sent it.
  for (const char* bad : {"&AMk", "&Jjo!-", "caf\xc3\xa9", "&AEE-"}) EXPECT_EQ(decodeMailboxName(bad), bad);
}

TEST(UidSet, CompactsRanges) {
  // The uids are sorted, duplicates dropped and runs joined, so {9,1,2,3,7,10,3} becomes
  // 1:3,7,9:10.
  EXPECT_EQ(uidSet({9, 1, 2, 3, 7, 10, 3}), "1:3,7,9:10");
  EXPECT_EQ(uidSet({42}), "42");
}

TEST(UidSet, ReadsWhatTheServerWroteWithinALimit) {
  using Uids = std::vector<std::uint32_t>;
  // The reversed range 10:9 is read as 9 and 10.
  EXPECT_EQ(readUidSet("1:3,7,10:9", 10), (Uids{1, 2, 3, 7, 9, 10}));
  EXPECT_EQ(readUidSet("4294967295", 1), (Uids{4294967295u}));
  // A hostile server's set costs no more than what was asked.
  for (const char* bad : {"1:4294967295", "1:3,5:7", "", "0", "1:*", "3,,4", "12a", "4294967296", "99999999999"})
    EXPECT_FALSE(readUidSet(bad, 5)) << bad;
}

}  // namespace
}  // namespace bm::mail::imap

// The link-preview scanner over page text, entity decoding, picture URL
// resolution and the address rule, without any network.
#include <gtest/gtest.h>

#include <string>

#include "client/previews.h"

namespace lorvane {
namespace {

// Feeds fixed inputs to the pure parts of the preview code and compares exact results, mostly from
// tables whose failures print the input. The tests go in the order a page is handled: entities are
// decoded, meta tags become key and content pairs, a summary picks title, description and picture,
// and the picture reference is resolved against the page's URL. The address rule follows, first on
// single addresses and then on host names. The one test that calls the whole fetch uses links
// refused for their form.
TEST(DecodeHtmlEntities, KnownReferencesDecodeAndEverythingElseStaysAsWritten) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"A &amp; B", "A & B"},
      {"&lt;b&gt; &quot;q&quot; &apos;a&#39;", "<b> \"q\" 'a'"},
      {"x&nbsp;y", "x y"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#X1f600;", "\xF0\x9F\x98\x80"},
      {"&#128512;", "\xF0\x9F\x98\x80"},
      {"&#+65;&#x+41;", "AA"},
      {"&#55296;", "&#55296;"},  // a surrogate
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;", "&#x110000;"},        // beyond Unicode
      {"&#1114111;", "\xF4\x8F\xBF\xBF"},  // the last scalar value
      {"&copy;", "&copy;"},                // not a name the scanner knows
      {"&AMP;", "&AMP;"},                  // names are case-sensitive
      {"&;", "&;"},
      {"&#;&#x;&#-5;&#+;", "&#;&#x;&#-5;&#+;"},
      {"&#12a;", "&#12a;"},
      {"a & b", "a & b"},
      {"&", "&"},
      {"&amp", "&amp"},
      // The ";" must lie within twelve bytes of the "&".
      {"&#0000000065;", "&#0000000065;"},
      {"&#000000065;", "A"},
      // A reference that fails leaves the rest to be read again.
      {"&bogus&amp;", "&bogus&"},
      {"&amp;amp;", "&amp;"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_html_entities(c.in), c.out) << c.in;
  // Kept out of the table because its strings end at the first null byte, so the expected result
  // would read as empty. The explicit length makes it a string of one null byte.
  EXPECT_EQ(decode_html_entities("&#0;"), std::string("\0", 1));
}

// Copies the entries into pairs, which can be compared with a literal list. Order and repeated
// keys are kept, so the tests see exactly what the scanner found.
std::vector<std::pair<std::string, std::string>> entries_of(std::string_view html) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const MetaEntry& e : scan_meta_entries(html)) out.emplace_back(e.key, e.content);
  return out;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(MetaScanner, ReadsAttributesInAnyCaseOrderAndQuoting) {
  // The key is lower-cased, while the content keeps its case and has its entities decoded.
  EXPECT_EQ(entries_of(R"(<META PROPERTY="OG:TITLE" CONTENT="A &amp; B">)"),
            (Entries{{"og:title", "A & B"}}));
  EXPECT_EQ(entries_of(R"(<meta content='Desc "quoted"' name=description>)"),
            (Entries{{"description", "Desc \"quoted\""}}));
  // White space may stand on both sides of "=". The space after /a.png ends the value, so the
  // closing "/" isn't part of it.
  EXPECT_EQ(entries_of("<meta\tname = og:image\ncontent =\r\n  /a.png />"),
            (Entries{{"og:image", "/a.png"}}));
  // The first name-or-property and the first content count.
  EXPECT_EQ(entries_of(R"(<meta property="og:title" name="x" content="one" content="two">)"),
            (Entries{{"og:title", "one"}}));
  // Unquoted values run to white space; "/" and quotes inside them stay.
  EXPECT_EQ(entries_of(R"(<meta name=twitter:image content=https://x.org/a'b.png/>)"),
            (Entries{{"twitter:image", "https://x.org/a'b.png/"}}));
  // An attribute without "=" has an empty value.
  EXPECT_EQ(entries_of(R"(<meta name content="c">)"), (Entries{{"", "c"}}));
}

TEST(MetaScanner, TagsWithoutBothAttributesOrUnclosedAddNothing) {
  EXPECT_EQ(entries_of(R"(<meta name="description"><meta content="x"><meta charset="utf-8">)"),
            Entries{});
  EXPECT_EQ(entries_of("<meta><meta>"), Entries{});
  // No ">" after "<meta": the scan ends there.
  EXPECT_EQ(entries_of(R"(<meta name="a" content="1"><meta name="b" content="2")"),
            (Entries{{"a", "1"}}));
  // A ">" inside a quoted value ends the tag all the same.
  EXPECT_EQ(entries_of(R"(<meta name="a" content="x>y"><meta name="b" content="2">)"),
            (Entries{{"a", "x"}, {"b", "2"}}));
  // A quote left open runs to the end of the tag.
  EXPECT_EQ(entries_of(R"(<meta name="a" content="open><p>)"), (Entries{{"a", "open"}}));
}

// Where an og entry competes with a twitter or plain one, the og entry wins, and a twitter
// description beats the plain one. The winner comes later in the page in those rows, so keeping
// the first entry found would fail. A title of white space counts as missing and lets the next
// source in.
TEST(PageSummary, PicksTitleDescriptionAndPictureByPriority) {
  struct Case {
    const char* html;
    const char* title;
    const char* desc;
    // A missing picture is nullopt, while a missing title or description is an empty string.
    std::optional<std::string> picture;
  } cases[] = {
      {R"(<title>Page</title><meta name="twitter:title" content="Tw"><meta property="og:title" content="Og">)",
       "Og", "", std::nullopt},
      {R"(<meta property="og:title" content="  "><TITLE lang=en>  Fish &amp; Chips </Title>)",
       "Fish & Chips", "", std::nullopt},
      {R"(<meta property="og:title" content=" "><meta name="twitter:title" content=" Tw ">)", "Tw",
       "", std::nullopt},
      {R"(<meta name="description" content="plain"><meta name="twitter:description" content="tw">)",
       "", "tw", std::nullopt},
      {R"(<meta name="description" content="plain"><meta property="og:description" content="og">)",
       "", "og", std::nullopt},
      {R"(<title>t</title><meta property="twitter:image" content="/t.png"><meta property="og:image:url" content="/u.png">)",
       "t", "", "/u.png"},
      {R"(<title>t</title><meta property="og:image" content="/o.png"><meta property="og:image:secure_url" content="/s.png">)",
       "t", "", "/s.png"},
      // Decoded once while scanning and once more as a picture reference.
      {R"(<title>t</title><meta property="og:image" content="  /a.png?x=1&amp;amp;y=2 ">)", "t", "",
       "/a.png?x=1&y=2"},
      // No title element closing: no title.
      {"<title>never closed", "", "", std::nullopt},
      {"<p>nothing here</p>", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    PageSummary s = summarize_page(c.html);
    EXPECT_EQ(s.title, c.title) << c.html;
    EXPECT_EQ(s.desc, c.desc) << c.html;
    EXPECT_EQ(s.picture, c.picture) << c.html;
  }
}

// A relative path replaces what follows the last "/" of the page's path, then the dot segments are
// taken out. For ../a.png on /a/b/c that gives /a/b/../a.png and then /a/a.png. Extra ".."
// segments stop at the root, as the row with four of them shows.
TEST(PictureUrl, ResolvesAgainstThePageUrlAsRfc3986Does) {
  struct Case {
    const char* ref;
    const char* page;
    std::optional<std::string> out;
  } cases[] = {
      {"img/a.png", "https://h.org/blog/post.html", "https://h.org/blog/img/a.png"},
      {"/img/a.png", "https://h.org/blog/post.html", "https://h.org/img/a.png"},
      {"//cdn.org/a.png", "https://h.org/blog/post.html", "https://cdn.org/a.png"},
      {"a.png", "https://h.org", "https://h.org/a.png"},
      {"a.png", "https://h.org/", "https://h.org/a.png"},
      {"https://cdn.org/x.png", "https://h.org/p", "https://cdn.org/x.png"},
      {"HTTPS://cdn.org/x.png", "https://h.org/p", "https://cdn.org/x.png"},
      {"../a.png", "https://h.org/a/b/c", "https://h.org/a/a.png"},
      {"../../../../a.png", "https://h.org/a/b/c", "https://h.org/a.png"},
      {"./x/./y/../z.png", "https://h.org/d/", "https://h.org/d/x/z.png"},
      {"?v=2", "https://h.org/d/p?v=1", "https://h.org/d/p?v=2"},
      {"?v=2", "https://h.org/d/../p", "https://h.org/p?v=2"},
      {"#frag", "https://h.org/d/p?v=1", "https://h.org/d/p?v=1#frag"},
      // A "/" in the page's query or fragment is not part of its path.
      {"a.png", "https://h.org/d/p?next=/x/y", "https://h.org/d/a.png"},
      {"a.png", "https://h.org?q=/x", "https://h.org/a.png"},
      {"a.png", "https://h.org:8443/d/p#/x", "https://h.org:8443/d/a.png"},
      // A relative reference may hold "://" in its query.
      {"a.png?src=https://x", "https://h.org/d/p", "https://h.org/d/a.png?src=https://x"},
      // Other schemes give no picture.
      {"data:image/png;base64,AAAA", "https://h.org/", std::nullopt},
      {"http://h.org/a.png", "https://h.org/", std::nullopt},
      {"javascript:alert(1)", "https://h.org/", std::nullopt},
      {"ftp://h.org/a.png", "https://h.org/", std::nullopt},
      {"https:///a.png", "https://h.org/", std::nullopt},
      {"//", "https://h.org/", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_picture_url(c.ref, c.page), c.out) << c.ref << " on " << c.page;
}

TEST(PublicAddress, RefusesEveryLocalKindIncludingIpv6MappedForms) {
  const char* refused[] = {
      "0.0.0.0",
      "0.1.2.3",
      "127.0.0.1",
      "127.255.0.9",
      "10.0.0.1",
      "10.255.255.255",
      "172.16.0.1",
      "172.31.255.254",
      "192.168.1.1",
      "100.64.0.1",
      "169.254.169.254",
      "224.0.0.1",
      "239.1.2.3",
      "255.255.255.255",
      "::",
      "::1",
      "fe80::1",
      "febf::1",
      "fc00::1",
      "fd12:3456::1",
      "ff02::1",
      "fec0::1",
      "::ffff:127.0.0.1",
      "::ffff:10.1.2.3",
      "::ffff:169.254.1.1",
      "::ffff:0.0.0.0",
      "::10.1.2.3",
      "::127.0.0.1",
      "not an address",
      "",
  };
  for (const char* a : refused) EXPECT_FALSE(is_public_address(a, false)) << a;
  const char* allowed[] = {
      "1.1.1.1",         "8.8.8.8",        "172.15.255.255", "172.32.0.1",      "192.167.1.1",
      "100.63.255.255",  "100.128.0.1",    "203.0.113.5",    "223.255.255.255", "2001:db8::1",
      "2606:4700::1111", "::ffff:8.8.8.8", "fe00::1",
  };
  for (const char* a : allowed) EXPECT_TRUE(is_public_address(a, false)) << a;
}

TEST(PublicAddress, TheTestSwitchAdmitsLoopbackOnly) {
  for (const char* a : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(is_public_address(a, true)) << a;
  for (const char* a : {"10.0.0.1", "192.168.0.1", "169.254.0.1", "fd00::1", "fe80::1",
                        "::", "0.0.0.0", "::ffff:10.0.0.1"})
    EXPECT_FALSE(is_public_address(a, true)) << a;
}

TEST(PublicAddress, NumericHostsNeedNoLookupAndOneBadAddressRefuses) {
  // The deadline matters for the localhost lookup below; the two numeric hosts are answered from
  // their text.
  auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto ok = public_addresses_of("8.8.8.8", false, soon);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, std::vector<std::string>{"8.8.8.8"});
  auto refused = public_addresses_of("10.0.0.7", false, soon);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "10.0.0.7 isn't a public address");
  // localhost has loopback addresses only.
  auto local = public_addresses_of("localhost", false, soon);
  ASSERT_FALSE(local.ok());
  EXPECT_TRUE(local.error().text().starts_with("localhost has ")) << local.error().text();
  EXPECT_TRUE(local.error().text().ends_with(", which isn't a public address"))
      << local.error().text();
}

// The arguments are a start and an end that isn't included: 1 and 3 in "abcdef" give "bc". An end
// past the text is cut to its length, and a start past the text or after the end gives an empty
// result, not an error.
TEST(MatchSlice, ClampsToTheText) {
  EXPECT_EQ(match_slice("abcdef", 1, 3), "bc");
  EXPECT_EQ(match_slice("abc", 2, 99), "c");
  EXPECT_EQ(match_slice("abc", 5, 9), "");
  EXPECT_EQ(match_slice("abc", 2, 1), "");
}

TEST(LinkPreviewCommand, RefusesAnythingButHttpsBeforeAnyRequest) {
  for (const char* url :
       {"http://example.org/", "HTTPS://example.org/", "https:/", "ftp://x", ""}) {
    auto r = fetch_link_preview(url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().text(), "only https links get previews") << url;
  }
}

}  // namespace
}  // namespace lorvane

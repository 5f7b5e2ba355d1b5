// HTML bodies as their text, and format=flowed bodies joined back into their lines.
#include "mail/charsets.hpp"
#include "mail/plain_text.hpp"

#include <gtest/gtest.h>

namespace formrow::mail {
namespace {

std::string utf8_text_of_html(std::string_view html) {
    return utf8_of(text_of_html(decode(html, Charset::utf8)));
}

TEST(HtmlText, IsTheTextAMailProgramShows) {
    struct Case {
        std::string_view what;
        std::string_view html;
        std::string_view text;
    };
    const Case cases[] = {
        {"br ends a line, the source's line break does not",
         "Name : A<br />\nOrt : B<br>\r\nText : c\nd<BR/>", "Name : A\nOrt : B\nText : c d\n"},
        {"runs of spaces are kept", "Leeftijd | Alter (Jahre)    : 34<br>",
         "Leeftijd | Alter (Jahre)    : 34\n"},
        {"block elements end lines once", "<p>a</p><p>b</p><div>c</div><div><br></div>d",
         "a\nb\nc\n\nd"},
        {"table rows, list items and headings",
         "<h1>T</h1><table><tr><td>a</td><td>b</td></tr>"
         "<tr><td>c</td></tr></table><ul><li>x<li>y</ul>",
         "T\na\tb\nc\nx\ny"},
        {"a form plugin's table: a TAB between the cells of a row, each row a line",
         "<table>\n<tr>\n  <td>Name :</td>\n  <th>J\xC3\xBCrgen</th>\n</tr>\n"
         "<tr><td>Ort :</td><td>\n  \xC3\x9C"
         "berlingen\n</td></tr>\n</table>\nDanke",
         "Name :\tJ\xC3\xBCrgen\nOrt :\t\xC3\x9C"
         "berlingen\nDanke"},
        {"a table inside a cell",
         "<table><tr><td>a</td><td><table><tr><td>b</td><td>c</td></tr>"
         "</table></td><td>d</td></tr></table>",
         "a\t\nb\tc\nd\n"},
        {"head, title, style, script and comments are left out",
         "<html><head><title>T</title><style>p{x:1}</style></head><body><!-- c -->a"
         "<script>if (a<b) x();</script>b</body></html>",
         "ab"},
        {"a head without its end ends at the body", "<head><meta charset=utf-8><body>a", "a"},
        {"named and numeric references", "&quot;a&amp;b&quot; &lt;c&gt; &auml;&#252;&#xDF; &euro;",
         "\"a&b\" <c> \xC3\xA4\xC3\xBC\xC3\x9F \xE2\x82\xAC"},
        {"a no-break space is a space", "Name :&nbsp;A&#160;B", "Name : A B"},
        {"references of 0x80-0x9F are Windows-1252, broken ones U+FFFD",
         "&#150;&#x93;&#0;&#xD800;&#99999999;",
         "\xE2\x80\x93\xE2\x80\x9C\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"what is no reference or tag stays", "a & b &unknown; 3 < 4 &#x; <3",
         "a & b &unknown; 3 < 4 &#x; <3"},
        {"a quoted '>' stays inside its tag", "<a title=\"x>y\" href='>'>link</a>", "link"},
        {"an unended tag or comment swallows the rest", "a<!-- b", "a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_text_of_html(c.html), c.text) << c.what;
    }
}

TEST(FlowedText, JoinsFlowedLinesBack) {
    struct Case {
        std::string_view what;
        std::u32string_view text;
        bool delete_space;
        std::u32string_view joined;
    };
    const Case cases[] = {
        {"a flowed line goes on in the next", U"Text : eins \nzwei\r\ndrei\n", false,
         U"Text : eins zwei\ndrei\n"},
        {"DelSp takes the marking space", U"Text : ei \nns\n", true, U"Text : eins\n"},
        {"space-stuffing is taken off", U" From here\n  two spaces\n", false,
         U"From here\n two spaces\n"},
        {"the signature separator is no flowed line", U"-- \nSig\n", false, U"-- \nSig\n"},
        {"a change of quote depth ends the flowed line", U"> quoted \nnot\n", false,
         U"> quoted \nnot\n"},
        {"quoted lines join at their depth", U">> a \n>> b\n", false, U">> a b\n"},
        {"a flowed last line still ends", U"end ", false, U"end \n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unflowed(c.text, c.delete_space), c.joined) << c.what;
    }
}

} // namespace
} // namespace formrow::mail

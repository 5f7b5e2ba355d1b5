#!/usr/bin/env python3
"""Writes the tables that formrow-deliver compiles in, so that its text conversion never
depends on what the running system has installed:

- the labels of the WHATWG Encoding Standard, each naming one of its encodings;
- the bytes 0x80-0xFF of each of its single-byte encodings as Unicode code points, as the
  standard reads them (Python's codecs give them; where a windows-* code page leaves a byte of
  0x80-0x9F undefined, the standard reads the C1 control of that number, so that Windows-1252
  reads every byte as some character and back; any other undefined byte reads as U+FFFD);
- of its multi-byte encodings, the sequences whose character Windows-1252 has or stands in
  for by its nearest Latin letters (fullwidth digits and letters, Latin letters with marks,
  signs): every other character of them becomes "?" in the table anyway, so only these are
  kept, and the decoders in charsets.cpp read the byte structure of each encoding themselves;
- the letters of Windows-1252 that a base letter and one combining mark make up (text from
  some systems comes decomposed: "e" and U+0301 for "é");
- for characters that Windows-1252 lacks, the nearest Latin letters where there are any;
- the named character references of HTML.

    make_tables.py DIRECTORY   (writes charset_tables.inc and html_references.inc there)

Where Python's codecs and the standard differ, the standard is followed: KOI8-U is the
standard's KOI8-RU (0xAE and 0xBE are "ў" and "Ў"; Python's koi8_u has box drawings there).
"""
import html.entities
import re
import sys
import unicodedata


def single_byte_table(codec):
    table = []
    for byte in range(0x80, 0x100):
        try:
            table.append(ord(bytes([byte]).decode(codec)))
        except UnicodeDecodeError:
            table.append(byte)  # undefined in the codec: the C1 control of that number
    return table


WINDOWS_1252 = single_byte_table("cp1252")
IN_WINDOWS_1252 = set(range(0x80)) | set(WINDOWS_1252)

REPLACEMENT = 0xFFFD

# The standard's encodings as this program names them: (enumerator of Charset, its labels,
# Python's codec for a single-byte one and the bytes where the standard differs from it).
ENCODINGS = [
    ("utf8", ["unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8",
              "x-unicode20utf8"], None, {}),
    ("ibm866", ["866", "cp866", "csibm866", "ibm866"], "cp866", {}),
    ("iso_8859_2", ["csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592",
                    "iso_8859-2", "iso_8859-2:1987", "l2", "latin2"], "iso8859_2", {}),
    ("iso_8859_3", ["csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593",
                    "iso_8859-3", "iso_8859-3:1988", "l3", "latin3"], "iso8859_3", {}),
    ("iso_8859_4", ["csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594",
                    "iso_8859-4", "iso_8859-4:1988", "l4", "latin4"], "iso8859_4", {}),
    ("iso_8859_5", ["csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5",
                    "iso88595", "iso_8859-5", "iso_8859-5:1988"], "iso8859_5", {}),
    ("iso_8859_6", ["arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic",
                    "ecma-114", "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127",
                    "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"], "iso8859_6", {}),
    ("iso_8859_7", ["csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7",
                    "iso-ir-126", "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987",
                    "sun_eu_greek"], "iso8859_7", {}),
    ("iso_8859_8", ["csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e",
                    "iso-ir-138", "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988",
                    "visual"], "iso8859_8", {}),
    ("iso_8859_8_i", ["csiso88598i", "iso-8859-8-i", "logical"], "iso8859_8", {}),
    ("iso_8859_10", ["csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910",
                     "l6", "latin6"], "iso8859_10", {}),
    ("iso_8859_13", ["iso-8859-13", "iso8859-13", "iso885913"], "iso8859_13", {}),
    ("iso_8859_14", ["iso-8859-14", "iso8859-14", "iso885914"], "iso8859_14", {}),
    ("iso_8859_15", ["csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15",
                     "l9"], "iso8859_15", {}),
    ("iso_8859_16", ["iso-8859-16"], "iso8859_16", {}),
    ("koi8_r", ["cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"], "koi8_r", {}),
    ("koi8_u", ["koi8-ru", "koi8-u"], "koi8_u", {0xAE: 0x045E, 0xBE: 0x040E}),
    ("macintosh", ["csmacintosh", "mac", "macintosh", "x-mac-roman"], "mac_roman", {}),
    ("windows_874", ["dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620",
                     "windows-874"], "cp874", {}),
    ("windows_1250", ["cp1250", "windows-1250", "x-cp1250"], "cp1250", {}),
    ("windows_1251", ["cp1251", "windows-1251", "x-cp1251"], "cp1251", {}),
    ("windows_1252", ["ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819",
                      "iso-8859-1", "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1",
                      "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
                      "x-cp1252"], "cp1252", {}),
    ("windows_1253", ["cp1253", "windows-1253", "x-cp1253"], "cp1253", {}),
    ("windows_1254", ["cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9",
                      "iso88599", "iso_8859-9", "iso_8859-9:1989", "l5", "latin5",
                      "windows-1254", "x-cp1254"], "cp1254", {}),
    ("windows_1255", ["cp1255", "windows-1255", "x-cp1255"], "cp1255", {}),
    ("windows_1256", ["cp1256", "windows-1256", "x-cp1256"], "cp1256", {}),
    ("windows_1257", ["cp1257", "windows-1257", "x-cp1257"], "cp1257", {}),
    ("windows_1258", ["cp1258", "windows-1258", "x-cp1258"], "cp1258", {}),
    ("x_mac_cyrillic", ["x-mac-cyrillic", "x-mac-ukrainian"], "mac_cyrillic", {}),
    ("gbk", ["chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
             "iso-ir-58", "x-gbk"], None, {}),
    ("gb18030", ["gb18030"], None, {}),
    ("big5", ["big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"], None, {}),
    ("euc_jp", ["cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"], None, {}),
    ("iso_2022_jp", ["csiso2022jp", "iso-2022-jp"], None, {}),
    ("shift_jis", ["csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis",
                   "windows-31j", "x-sjis"], None, {}),
    ("euc_kr", ["cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
                "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"], None, {}),
    ("replacement", ["csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext",
                     "iso-2022-kr", "replacement"], None, {}),
    ("utf16be", ["unicodefffe", "utf-16be"], None, {}),
    ("utf16le", ["csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16",
                 "utf-16le"], None, {}),
    ("x_user_defined", ["x-user-defined"], None, {}),
]


def standard_single_byte_table(codec, differences, windows):
    table = []
    for byte in range(0x80, 0x100):
        if byte in differences:
            table.append(differences[byte])
            continue
        try:
            table.append(ord(bytes([byte]).decode(codec)))
        except UnicodeDecodeError:
            table.append(byte if windows and byte < 0xA0 else REPLACEMENT)
    return table


# The multi-byte encodings: Python's codec, and the byte sequences to read with it, as
# (first byte range, second byte range[, prefix]).
def two_byte_sequences(leads, trails, prefix=b""):
    for lead in leads:
        for trail in trails:
            yield prefix + bytes([lead, trail])


MULTI_BYTE = [
    ("gb18030", "gb18030", lambda: two_byte_sequences(range(0x81, 0xFF),
                                                      [*range(0x40, 0x7F), *range(0x80, 0xFF)])),
    ("big5", "big5hkscs", lambda: two_byte_sequences(range(0x81, 0xFF),
                                                     [*range(0x40, 0x7F), *range(0xA1, 0xFF)])),
    ("euc_jp", "euc_jp", lambda: [*two_byte_sequences(range(0xA1, 0xFF), range(0xA1, 0xFF)),
                                  *two_byte_sequences(range(0xA1, 0xFF), range(0xA1, 0xFF),
                                                      b"\x8f")]),
    ("shift_jis", "cp932", lambda: two_byte_sequences([*range(0x81, 0xA0), *range(0xE0, 0xFD)],
                                                      [*range(0x40, 0x7F), *range(0x80, 0xFD)])),
    ("euc_kr", "cp949", lambda: two_byte_sequences(range(0x81, 0xFF), range(0x41, 0xFF))),
]

LATIN_LETTER_NAME = re.compile(r"^LATIN (SMALL|CAPITAL) LETTER (?:DOTLESS )?([A-Z])(?: WITH .*)?$")


def fits(text):
    return text != "" and all(ord(c) in IN_WINDOWS_1252 for c in text)


def nearest_latin(code_point):
    """What stands for a character that Windows-1252 lacks, or None for "?"."""
    char = chr(code_point)
    category = unicodedata.category(char)
    if category == "Mn":
        return ""  # a combining mark that no precomposed letter took up: the letter stays
    # A compatibility form of characters that Windows-1252 has: "ﬁ" is "fi", "Ａ" is "A".
    compatible = unicodedata.normalize("NFKC", char)
    if fits(compatible):
        return compatible
    # A letter with marks that Windows-1252 lacks: "ş" is "s", "ő" is "o".
    if category.startswith("L"):
        base = "".join(c for c in unicodedata.normalize("NFKD", char)
                       if not unicodedata.combining(c))
        if fits(base) and all(unicodedata.category(c).startswith("L") for c in base):
            return base
        # A Latin letter with a stroke, bar or hook has no decomposition: its name says
        # which letter it is ("LATIN SMALL LETTER L WITH STROKE", "... DOTLESS I").
        match = LATIN_LETTER_NAME.match(unicodedata.name(char, ""))
        if match:
            return match.group(2).lower() if match.group(1) == "SMALL" else match.group(2)
    return None


def shown(code_point):
    """True if the table shows the character as something other than "?"."""
    if code_point < 0x80 or code_point in IN_WINDOWS_1252:
        return True
    if 0xD800 <= code_point <= 0xDFFF:
        return False
    letters = nearest_latin(code_point)
    return bool(letters) and len(letters) <= utf8_length(code_point)


def shown_code_points():
    return [c for c in range(0x80, 0x30000) if shown(c)]


def encoded(text):
    """The Windows-1252 bytes of a text that fits."""
    out = []
    for c in text:
        out.append(ord(c) if ord(c) < 0x80 else 0x80 + WINDOWS_1252.index(ord(c)))
    return out


def utf8_length(code_point):
    return len(chr(code_point).encode("utf-8", "surrogatepass"))


def c_bytes(values):
    return "".join("\\x%02x" % v for v in values)


def main():
    lines = ["// Generated by src/mail/make_tables.py; do not edit.", ""]
    lines.append("inline constexpr CharsetLabel labels[] = {")
    for label, name in sorted((label, name) for name, labels, _, _ in ENCODINGS
                              for label in labels):
        lines.append('    {"%s", Charset::%s},' % (label, name))
    lines.append("};")
    lines.append("")

    lines.append("struct SingleByteTable {")
    lines.append("    Charset charset;")
    lines.append("    char32_t high[128]; // the bytes 0x80-0xFF")
    lines.append("};")
    lines.append("inline constexpr SingleByteTable single_byte_tables[] = {")
    for name, _, codec, differences in ENCODINGS:
        if codec is None:
            continue
        table = standard_single_byte_table(codec, differences, codec.startswith("cp12") or
                                           codec == "cp874")
        lines.append("    {Charset::%s, {" % name)
        for row in range(0, 128, 8):
            lines.append("        " + ", ".join("0x%04X" % c for c in table[row:row + 8]) + ",")
        lines.append("    }},")
    lines.append("};")
    lines.append("")

    # A sequence's bytes, big-endian in one number.
    lines.append("struct Sequence {")
    lines.append("    std::uint32_t bytes;")
    lines.append("    char32_t code_point;")
    lines.append("};")
    for name, codec, sequences in MULTI_BYTE:
        found = {}
        for sequence in sequences():
            try:
                text = sequence.decode(codec)
            except UnicodeDecodeError:
                continue
            if len(text) == 1 and shown(ord(text)):
                found[int.from_bytes(sequence, "big")] = ord(text)
        if name == "gb18030":  # its four-byte sequences, from the characters
            for code_point in shown_code_points():
                sequence = chr(code_point).encode(codec)
                if len(sequence) == 4:
                    found[int.from_bytes(sequence, "big")] = code_point
        lines.append("inline constexpr Sequence %s_sequences[] = {" % name)
        for key in sorted(found):
            lines.append("    {0x%08X, 0x%05X}," % (key, found[key]))
        lines.append("};")
        lines.append("")

    # Each replacement is at most as long as the character's UTF-8 form, so that converting a
    # text never makes it longer; a longer one counts as none.
    lines.append("struct Nearest {")
    lines.append("    char32_t code_point;")
    lines.append("    InlineText<4> letters; // Windows-1252 bytes")
    lines.append("};")
    lines.append("inline constexpr Nearest nearest_latin_letters[] = {")
    count = 0
    for code_point in range(0x80, 0x30000):
        if code_point in IN_WINDOWS_1252 or 0xD800 <= code_point <= 0xDFFF:
            continue
        letters = nearest_latin(code_point)
        if letters is None or len(letters) > utf8_length(code_point):
            continue
        lines.append('    {0x%05X, "%s"},' % (code_point, c_bytes(encoded(letters))))
        count += 1
    lines.append("};")
    lines.append("")

    lines.append("struct Composition {")
    lines.append("    char32_t base;")
    lines.append("    char32_t mark;")
    lines.append("    char letter; // Windows-1252")
    lines.append("};")
    lines.append("inline constexpr Composition compositions[] = {")
    pairs = []
    for code_point in IN_WINDOWS_1252:
        parts = unicodedata.normalize("NFD", chr(code_point))
        if len(parts) == 2:
            pairs.append((ord(parts[0]), ord(parts[1]), encoded(chr(code_point))))
    for base, mark, letter in sorted(pairs):
        lines.append("    {0x%04X, 0x%04X, '%s'}," % (base, mark, c_bytes(letter)))
    lines.append("};")
    lines.append("")

    write(sys.argv[1] + "/charset_tables.inc", lines)

    lines = ["// Generated by src/mail/make_tables.py; do not edit.", ""]
    lines.append("struct NamedReference {")
    lines.append("    InlineText<32> name; // with its \";\" where HTML requires one")
    lines.append("    char32_t first;")
    lines.append("    char32_t second; // 0: one character")
    lines.append("};")
    lines.append("inline constexpr NamedReference named_references[] = {")
    for name in sorted(html.entities.html5):
        value = html.entities.html5[name]
        second = ord(value[1]) if len(value) > 1 else 0
        lines.append('    {"%s", 0x%05X, 0x%05X},' % (name, ord(value[0]), second))
    lines.append("};")

    write(sys.argv[1] + "/html_references.inc", lines)


def write(path, lines):
    with open(path, "w", encoding="ascii", newline="\n") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

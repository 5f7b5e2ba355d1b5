#!/usr/bin/env python3
"""Writes the corpus of delivered form mails beside this script: for each case NAME,
NAME.eml as a mail system delivers it and NAME.saved as a desktop mail program saves it
(the header lines From, To, Cc, Reply-To, Subject and Date, an empty line, the body as the
program shows it, in Windows-1252 with CR LF line ends).

The saved copies are made here from the form's text, with Python's own codecs: they do not
come from the program under test. Run it again only to change the corpus; the files are
checked in.
"""
import base64
import os
import quopri

HERE = os.path.dirname(os.path.abspath(__file__))

HEADERS = [
    "From: Anmeldeformular <formular@example.org>",
    "To: anmeldung@example.org",
    "Subject: Anmeldung Sommerfreizeit",
    "Date: Mon, 14 Dec 2026 18:03:11 +0100",
]

# The form's text. The free text has a line longer than an encoded line may be, quotes,
# separators and the letters of Windows-1252's 0x80-0x9F; an answer starts with an umlaut.
FORM = """Neue Anmeldung über das Formular:

E-Mail : juergen.weiss@example.org
Name : Jürgen Weiß
Leeftijd | Alter (Jahre)    : 34
Aantal Pers. : 2
Postcode : 88662
Place | Plaats : Überlingen
Phone | Telefoon : 07551 123456
Suche/biete : Suche Mitfahrgelegenheit
Abholung vom Bahnhof : ja
Übernachtung : ja
Interessiert | ja
Habe Erfahrung mit Gruppen : ja
Termine : 1.Mo 1.Di 2.Fr 3.So
Text : Wir kommen mit dem Zug; Ankunft gegen 17 Uhr – bitte „vegetarisch“ für beide & "ohne Nüsse", die Anreise dauert länger als gedacht.
Bitte auch Özlem eintragen, sie kommt nach.

Datenschutz | akzeptiert
"""

# Letters that Windows-1252 lacks, and what the saved copy holds instead.
FOREIGN = FORM.replace("Jürgen Weiß", "Şükrü Yılmaz").replace("Überlingen", "Łódź").replace(
    "sie kommt nach.", "sie kommt aus Kőszeg 😀.")
FOREIGN_SAVED = FORM.replace("Jürgen Weiß", "Sükrü Yilmaz").replace("Überlingen", "Lódz").replace(
    "sie kommt nach.", "sie kommt aus Koszeg ?.")


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n")


SHOWN = ("from", "to", "cc", "reply-to", "subject", "date")


def saved(body, headers=HEADERS):
    lines = list(headers)
    return crlf("\n".join(lines) + "\n\n" + body).encode("cp1252")


def delivered(content_headers, body_bytes, headers=HEADERS, message_id=None, line_end=b"\n"):
    lines = list(headers) + ([f"Message-ID: <{message_id}>"] if message_id else [])
    lines.append("MIME-Version: 1.0")
    lines += content_headers
    head = "\n".join(lines).encode("ascii") + b"\n\n"
    mail = head + body_bytes
    mail = mail.replace(b"\r\n", b"\n")
    return mail.replace(b"\n", line_end)


def qp(text, charset="utf-8"):
    return quopri.encodestring(text.encode(charset).replace(b"\n", b"\r\n")).replace(b"\r\n", b"\n")


def b64(data):
    return base64.encodebytes(data)


def php_qp(text):
    """As PHP's quoted_printable_encode() writes a body joined by LF: every LF is =0A, and the
    soft line breaks fall where 76 characters are full, inside labels too."""
    encoded = []
    for byte in text.encode("utf-8"):
        if 33 <= byte <= 126 and byte != ord("=") or byte == ord(" "):
            encoded.append(chr(byte))
        else:
            encoded.append("=%02X" % byte)
    lines, line = [], ""
    for piece in encoded:
        if len(line) + len(piece) > 75:
            lines.append(line + "=")
            line = ""
        line += piece
    lines.append(line)
    return ("\r\n".join(lines)).encode("ascii")


def html_of(text, line_markup):
    escaped = (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
               .replace('"', "&quot;"))
    body = line_markup(escaped.rstrip("\n").split("\n"))
    return ("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Anmeldung</title>\n"
            "<style>\nbody { font-family: sans-serif; }\n</style>\n</head>\n<body>\n" + body +
            "\n</body>\n</html>\n")


def with_br(lines):
    return "".join(line + "<br />\n" for line in lines)


def with_div(lines):
    return "\n".join("<div>" + (line if line else "<br>") + "</div>" for line in lines)


def with_table(lines):
    """As form plugins send their answers: a table row per line, the label in one cell and
    the answer in the next, laid out with line breaks and indentation."""
    rows = []
    for line in filter(None, lines):  # no empty rows
        label, colon, answer = line.partition(" : ")
        cells = [label + " :", answer] if colon else [line]
        rows.append("  <tr>\n" + "".join(f"    <td>{cell}</td>\n" for cell in cells) + "  </tr>\n")
    return "<table>\n" + "".join(rows) + "</table>"


def with_pre(lines):
    """A form plugin's preformatted block; the line end right after <pre> is no part of it."""
    return "<pre>\n" + "\n".join(lines) + "\n</pre>"


def with_transport_blanks(encoded):
    """Quoted-printable as a transport on the way may leave it: blanks added at the end of each
    encoded line, also after the = of a soft line break (RFC 2045 section 6.7 says they are
    deleted)."""
    lines = encoded.split(b"\n")
    return b"\n".join(line + (b"  " if n % 2 else b"\t") if line else line
                      for n, line in enumerate(lines))


# The labels of the answers that formrow reads behind them.
FORM_LABELS = ("E-Mail", "Name", "Leeftijd", "Aantal Pers.", "Postcode", "Place | Plaats",
               "Phone | Telefoon")


def as_table_text(text):
    """The text a mail program shows of with_table(): the cells of a row apart by a TAB, but
    where the first cell is one of the form's labels: there the answer stands behind it as the
    form writes it in plain text, so that formrow reads it."""
    out = []
    for line in filter(None, text.rstrip("\n").split("\n")):
        label, colon, answer = line.partition(" : ")
        if colon and label.rstrip().startswith(FORM_LABELS):
            out.append(line)
        else:
            out.append(label + " :\t" + answer if colon else line)
    return "\n".join(out) + "\n"


def flowed(text):
    """format=flowed with DelSp=yes: long lines broken after 60 characters with a space added
    at each break."""
    out = []
    for line in text.rstrip("\n").split("\n"):
        if line.startswith((" ", ">", "From ")):
            line = " " + line
        while len(line) > 60:
            out.append(line[:60] + " ")
            line = line[60:]
        out.append(line)
    return "\n".join(out) + "\n"


def multipart(subtype, boundary, parts):
    body = b"This is a multi-part message in MIME format.\n\n"
    for headers, content in parts:
        body += b"--" + boundary.encode() + b"\n" + "\n".join(headers).encode() + b"\n\n"
        body += content + b"\n"  # the line end before a delimiter belongs to the delimiter
    body += b"--" + boundary.encode() + b"--\n"
    return [f'Content-Type: multipart/{subtype}; boundary="{boundary}"'], body


TEXT_UTF8_QP = ["Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: quoted-printable"]
UPLOAD = (["Content-Type: application/pdf; name=\"Ausweis.pdf\"",
           "Content-Disposition: attachment; filename=\"Ausweis.pdf\"",
           "Content-Transfer-Encoding: base64"], b64(b"%PDF-1.4\n" + bytes(range(256)) * 4))


def cases():
    form_saved = saved(FORM)
    # The sample mail, ISO-8859-1 8bit: rows of such mails were right before any decoding.
    with open(os.path.join(HERE, "..", "..", "..", "sample", "mail.txt"), "rb") as sample:
        sample_mail = sample.read().replace(b"\r\n", b"\n")
    head, body = sample_mail.split(b"\n\n", 1)
    shown = [line for line in head.split(b"\n") if line.split(b":")[0].lower().decode() in SHOWN]
    yield "latin1-8bit", sample_mail, b"\r\n".join(shown + [b""] + body.split(b"\n"))
    yield "utf8-8bit", delivered(["Content-Type: text/plain; charset=UTF-8",
                                  "Content-Transfer-Encoding: 8bit"], FORM.encode()), form_saved
    yield "utf8-qp", delivered(TEXT_UTF8_QP, qp(FORM)), form_saved
    yield "utf8-base64", delivered(["Content-Type: text/plain; charset=\"utf-8\"",
                                    "Content-Transfer-Encoding: base64"], b64(FORM.encode())), form_saved
    # The line end that ends the mail is a line end of the text, after the encoded one.
    yield "php-qp-lf", delivered(TEXT_UTF8_QP, php_qp(FORM) + b"\n"), saved(FORM + "\n")
    yield "latin1-qp", delivered(["Content-Type: text/plain; charset=iso-8859-1",
                                  "Content-Transfer-Encoding: quoted-printable"],
                                 qp(FORM, "cp1252")), form_saved
    # Windows-1252 bytes (the quotes and dash of 0x80-0x9F) under the label iso-8859-1.
    yield "cp1252-labelled-latin1", delivered(["Content-Type: text/plain; charset=iso-8859-1",
                                               "Content-Transfer-Encoding: 8bit"],
                                              FORM.encode("cp1252")), form_saved
    yield "no-charset-utf8", delivered(["Content-Type: text/plain"], FORM.encode()), form_saved
    yield "no-charset-latin1", delivered([], FORM.encode("cp1252")), form_saved
    yield "unknown-charset-utf8", delivered(["Content-Type: text/plain; charset=x-unknown"],
                                            FORM.encode()), form_saved
    yield "outside-1252", delivered(TEXT_UTF8_QP, qp(FOREIGN)), saved(FOREIGN_SAVED)
    yield "flowed-delsp", delivered(["Content-Type: text/plain; charset=utf-8; format=flowed; delsp=yes",
                                     "Content-Transfer-Encoding: 8bit"], flowed(FORM).encode()), form_saved
    yield "alternative", delivered(*multipart("alternative", "alt-1", [
        (TEXT_UTF8_QP, qp(FORM)),
        (["Content-Type: text/html; charset=utf-8", "Content-Transfer-Encoding: quoted-printable"],
         qp(html_of(FORM.replace("Jürgen", "HTML"), with_br)))])), form_saved
    yield "alternative-html-first", delivered(*multipart("alternative", "alt-2", [
        (["Content-Type: text/html; charset=utf-8", "Content-Transfer-Encoding: base64"],
         b64(html_of(FORM.replace("Jürgen", "HTML"), with_br).encode())),
        (["Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: base64"],
         b64(FORM.encode()))])), form_saved
    yield "mixed-upload", delivered(*multipart("mixed", "mix-1", [
        (TEXT_UTF8_QP, qp(FORM)), UPLOAD])), form_saved
    yield "mixed-attachment-first", delivered(*multipart("mixed", "mix-2", [
        (["Content-Type: text/plain; charset=utf-8; name=\"notiz.txt\"",
          "Content-Disposition: attachment; filename=\"notiz.txt\"",
          "Content-Transfer-Encoding: 8bit"], "Name : Falsch\nText : aus dem Anhang\n".encode()),
        UPLOAD,
        (TEXT_UTF8_QP, qp(FORM))])), form_saved
    inner_type, inner = multipart("alternative", "alt-3", [
        (TEXT_UTF8_QP, qp(FORM)),
        (["Content-Type: text/html; charset=utf-8"], html_of(FORM, with_br).encode())])
    yield "mixed-nested-alternative", delivered(*multipart("mixed", "mix-3", [
        (inner_type, inner), UPLOAD])), form_saved
    yield "html-8bit", delivered(["Content-Type: text/html; charset=utf-8",
                                  "Content-Transfer-Encoding: 8bit"],
                                 html_of(FORM, with_br).encode()), form_saved
    yield "html-qp", delivered(["Content-Type: text/html; charset=\"utf-8\"",
                                "Content-Transfer-Encoding: quoted-printable"],
                               qp(html_of(FORM, with_div))), form_saved
    yield "crlf-delivery", delivered(TEXT_UTF8_QP, qp(FORM), line_end=b"\r\n"), form_saved
    yield "mbox-from-line", b"From formular@example.org Mon Dec 14 18:03:11 2026\n" + delivered(
        TEXT_UTF8_QP, qp(FORM)), form_saved
    encoded_headers = [
        "From: =?iso-8859-1?Q?Anmeldeformular_M=FCnster?= <formular@example.org>",
        "To: anmeldung@example.org,\n\tinfo@example.org",
        "Subject: =?utf-8?Q?Anmeldung_f=C3=BCr_die?=\n =?utf-8?B?IFNvbW1lcmZyZWl6ZWl0?=",
        "Date: Mon, 14 Dec 2026 18:03:11 +0100",
    ]
    yield "folded-encoded-headers", delivered(TEXT_UTF8_QP, qp(FORM), headers=encoded_headers), saved(
        FORM, headers=["From: Anmeldeformular Münster <formular@example.org>",
                       "To: anmeldung@example.org, info@example.org",
                       "Subject: Anmeldung für die Sommerfreizeit",
                       "Date: Mon, 14 Dec 2026 18:03:11 +0100"])

    # Charsets beyond the three of Western Europe, as form mailers of other countries send them.
    polish = FORM.replace("Jürgen Weiß", "Łukasz Wiśniewski").replace("Überlingen", "Kraków")
    yield "iso-8859-2-qp", delivered(["Content-Type: text/plain; charset=ISO-8859-2",
                                      "Content-Transfer-Encoding: quoted-printable"],
                                     qp(polish.replace("–", "-").replace("„", '"')
                                        .replace("“", '"').replace("Übernachtung", "Nocleg")
                                        .replace("für", "fur").replace("Nüsse", "Nusse")
                                        .replace("länger", "langer").replace("Özlem", "Ozlem")
                                        .replace("über", "uber"), "iso8859_2")), saved(
        polish.replace("Łukasz Wiśniewski", "Lukasz Wisniewski").replace("–", "-")
        .replace("„", '"').replace("“", '"').replace("Übernachtung", "Nocleg")
        .replace("für", "fur").replace("Nüsse", "Nusse").replace("länger", "langer")
        .replace("Özlem", "Ozlem").replace("über", "uber"))
    czech = FORM.replace("Jürgen Weiß", "Jiří Dvořák").replace("Überlingen", "Třeboň").replace(
        "sie kommt nach.", "ťuk ťuk.")
    yield "windows-1250-8bit", delivered(["Content-Type: text/plain; charset=windows-1250",
                                          "Content-Transfer-Encoding: 8bit"],
                                         czech.replace("Ü", "U").replace("ü", "u")
                                         .replace("ß", "ss").replace("Ö", "O").replace("ä", "a")
                                         .encode("cp1250")), saved(
        czech.replace("Jiří Dvořák", "Jirí Dvorák").replace("Třeboň", "Trebon")
        .replace("ťuk", "tuk").replace("Ü", "U").replace("ü", "u").replace("ß", "ss")
        .replace("Ö", "O").replace("ä", "a"))
    russian = FORM.replace("Wir kommen mit dem Zug; Ankunft gegen 17 Uhr – bitte „vegetarisch“ "
                           "für beide & \"ohne Nüsse\", die Anreise dauert länger als gedacht.",
                           "Мы приедем поездом; ужин не нужен.")
    yield "koi8-r-text", delivered(["Content-Type: text/plain; charset=koi8-r",
                                    "Content-Transfer-Encoding: 8bit"],
                                   russian.replace("Ü", "U").replace("ü", "u").replace("ß", "ss")
                                   .replace("Ö", "O").encode("koi8_r")), saved(
        russian.replace("Мы приедем поездом; ужин не нужен.", "?? ??????? ???????; ???? ?? ?????.")
        .replace("Ü", "U").replace("ü", "u").replace("ß", "ss").replace("Ö", "O"))
    japanese = ("E-Mail : yamada@example.jp\nName : 山田 太郎\nPostcode : 100-0001\n"
                "Phone | Telefoon : ０３\u3000１２３４\u3000５６７８\nText : よろしく\n\n"
                "Datenschutz | akzeptiert\n")
    yield "shift-jis-part", delivered(*multipart("mixed", "sjis-1", [
        (["Content-Type: text/plain; charset=Shift_JIS", "Content-Transfer-Encoding: base64"],
         b64(japanese.encode("cp932"))), UPLOAD])), saved(
        "E-Mail : yamada@example.jp\nName : ?? ??\nPostcode : 100-0001\n"
        "Phone | Telefoon : 03 1234 5678\n"
        "Text : ????\n\nDatenschutz | akzeptiert\n")
    yield "html-table", delivered(["Content-Type: text/html; charset=utf-8",
                                   "Content-Transfer-Encoding: quoted-printable"],
                                  qp(html_of(FORM, with_table))), saved(as_table_text(FORM))
    yield "html-pre", delivered(["Content-Type: text/html; charset=utf-8",
                                 "Content-Transfer-Encoding: 8bit"],
                                html_of(FORM, with_pre).encode()), form_saved
    yield "qp-transport-blanks", delivered(TEXT_UTF8_QP, with_transport_blanks(qp(FORM))), form_saved
    # A colleague forwards the registration as an attachment, with a note: the mail program
    # shows the note, then the forwarded mail with its header lines.
    note = "Hallo,\ndiese Anmeldung kam an meine Adresse.\n"
    colleague = ["From: Erika Muster <erika@example.org>", "To: anmeldung@example.org",
                 "Subject: Fwd: Anmeldung Sommerfreizeit", "Date: Tue, 15 Dec 2026 08:12:40 +0100"]
    original = delivered(TEXT_UTF8_QP, qp(FORM), message_id="a81c3f@forms.example.org")
    yield "forwarded-attachment", delivered(*multipart("mixed", "fwd-1", [
        (["Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: 8bit"],
         note.encode()),
        (["Content-Type: message/rfc822", "Content-Disposition: attachment; filename=\"Anmeldung.eml\""],
         original)]), headers=colleague), saved(
        note + "\n" + "\n".join(HEADERS) + "\n\n" + FORM, headers=colleague)
    # A Subject of encoded words, each padded, in one charset and in two.
    one_charset = ["Subject: =?UTF-8?B?" + base64.b64encode("Anmeldung mit Ü".encode()).decode() +
                   "?= =?UTF-8?B?" + base64.b64encode("bernachtung".encode()).decode() + "?="]
    two_charsets = ["Subject: =?UTF-8?B?" + base64.b64encode("Anmeldung mit Ü".encode()).decode() +
                    "?= =?ISO-8859-1?B?" + base64.b64encode("bernachtung für 2".encode("latin-1"))
                    .decode() + "?="]
    for name, subject, shown in (
            ("subject-padded-words", one_charset, "Anmeldung mit Übernachtung"),
            ("subject-padded-words-two-charsets", two_charsets, "Anmeldung mit Übernachtung für 2")):
        headers = [h if not h.startswith("Subject:") else subject[0] for h in HEADERS]
        yield name, delivered(TEXT_UTF8_QP, qp(FORM.replace("Übernachtung : ja\n", "")),
                              headers=headers), saved(
            FORM.replace("Übernachtung : ja\n", ""),
            headers=[h if not h.startswith("Subject:") else "Subject: " + shown for h in HEADERS])


def main():
    for name, mail, copy in cases():
        with open(os.path.join(HERE, name + ".eml"), "wb") as out:
            out.write(mail)
        with open(os.path.join(HERE, name + ".saved"), "wb") as out:
            out.write(copy)


if __name__ == "__main__":
    main()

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
                       "To: anmeldung@example.org,\tinfo@example.org",
                       "Subject: Anmeldung für die Sommerfreizeit",
                       "Date: Mon, 14 Dec 2026 18:03:11 +0100"])


def main():
    for name, mail, copy in cases():
        with open(os.path.join(HERE, name + ".eml"), "wb") as out:
            out.write(mail)
        with open(os.path.join(HERE, name + ".saved"), "wb") as out:
            out.write(copy)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""make_corpus.py - makes the benchmark corpora (big file, small files, real files) the same way every time.

Usage: make_corpus.py big   DIR BYTES
       make_corpus.py small DIR COUNT
       make_corpus.py real  DIR BYTES

Each writes into DIR (created, expected empty) and prints one summary line.
Only random.Random.random() drives the synthetic text: it is the one method
whose sequence Python promises to keep for a given integer seed, so the
corpora come out byte for byte the same on every machine and Python version.
"""

import os
import random
import stat
import sys

BIG_SEED = 20070614
SMALL_SEED = 20070615
BYTES_PER_URL = 450  # average spacing of URLs in the synthetic text

WORDS = (b"the and of to in is for on that with as by this from at are be it or an "
         b"seite link verweis datei herunterladen startseite impressum kontakt suche "
         b"download mirror archive index page home news weather table content "
         b"browser group netcaptor update version release notes manual chapter "
         b"introduction example config server client protocol address anchor").split()
# Words with bytes above 0x7F: UTF-8, Latin-1 and code page 850 umlauts, as
# pages from different editors hold them.
NON_ASCII_WORDS = [b"f\xc3\xbcr", b"gr\xc3\xb6\xc3\x9fe", b"\xc3\x9cbersicht", b"M\xfcnchen",
                   b"K\xf6ln", b"Gr\xfc\xdfe", b"\x81ber", b"Stra\xe1e", b"caf\xc3\xa9", b"\xe2\x80\x94"]
TAGS_OPEN = [b"<p>", b"<div class=\"box\">", b"<b>", b"<i>", b"<li>", b"<td>", b"<span>", b"<h2>",
             b"<font face=\"Arial\" size=\"2\">", b"<TD ALIGN=center>", b"<br>", b"<hr>"]
TAGS_CLOSE = [b"</p>", b"</div>", b"</b>", b"</i>", b"</li>", b"</td>", b"</span>", b"</h2>",
              b"</font>", b"</TD>", b"", b""]
SYLLABLES = (b"ka ro mi ne tu sa lo ve pi da re no wa xe qu bo fi ge hu ja "
             b"web net soft data info tech shop mail news home").split()
TLDS = [b"de", b"com", b"org", b"net", b"at", b"ch", b"info", b"co.uk", b"edu", b"nl"]
PATH_PARTS = (b"index.htm index.html default.asp home.php download files pub docs "
              b"images img 2007 archiv seite1.htm news.shtml cgi-bin search "
              b"linux dos win32 readme.txt file.zip").split()


class Text:
    """Synthetic HTML-like text from one seeded generator."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.recent = []  # earlier URLs, so that some come again
        self.fillers = [self._filler(40 + int(self.rng.random() * 720)) for _ in range(3000)]

    def below(self, n):
        return int(self.rng.random() * n)

    def pick(self, items):
        return items[self.below(len(items))]

    def _filler(self, length):
        parts, size = [], 0
        while size < length:
            r = self.rng.random()
            if r < 0.012:
                piece = self.pick(NON_ASCII_WORDS)
            elif r < 0.10:
                piece = self.pick(TAGS_OPEN)
            elif r < 0.16:
                piece = self.pick(TAGS_CLOSE)
            elif r < 0.20:
                piece = b"\n"
            elif r < 0.22:
                piece = self.pick(WORDS).capitalize() + b"."
            else:
                piece = self.pick(WORDS)
            parts.append(piece)
            size += len(piece) + 1
        return b" ".join(parts)

    def _host(self):
        name = b"".join(self.pick(SYLLABLES) for _ in range(1 + self.below(3)))
        if self.below(4) == 0:
            name = self.pick(SYLLABLES) + b"-" + name
        return name + b"." + self.pick(TLDS)

    def _new_url(self):
        r = self.rng.random()
        host = self._host()
        if r < 0.30:
            prefix, host = b"", b"www." + host
        elif r < 0.65:
            prefix = b"http://"
        elif r < 0.90:
            prefix = b"https://"
        else:
            prefix = b"ftp://"
        if prefix in (b"http://", b"https://") and self.below(2) == 0:
            host = b"www." + host
        path = b"".join(b"/" + self.pick(PATH_PARTS) for _ in range(self.below(5)))
        if prefix != b"ftp://" and self.below(5) == 0:
            path += b"?id=%d&lang=de" % self.below(100000)
        if self.below(12) == 0:
            path += b"#abschnitt%d" % self.below(20)
        if self.below(60) == 0:
            path += b"/m\xc3\xbcnchen.htm"  # a UTF-8 path, as some pages write it
        url = prefix + host + path
        if self.below(20) == 0:
            url = url.upper()  # WWW.FOO.DE and HTTP://... as old pages have them
        elif self.below(20) == 0:
            url = url[:1].upper() + url[1:]
        return url

    def url(self):
        if self.recent and self.below(4) == 0:
            return self.pick(self.recent)
        url = self._new_url()
        if len(self.recent) < 2000:
            self.recent.append(url)
        else:
            self.recent[self.below(2000)] = url
        return url

    def segment(self):
        """Filler text and one URL in one of the places pages put them."""
        url = self.url()
        r = self.below(10)
        if r < 4:
            place = b'<a href="' + url + b'">' + self.pick(WORDS) + b" " + self.pick(WORDS) + b"</a>"
        elif r < 5:
            place = b"<A HREF='" + url + b"'>" + self.pick(WORDS) + b"</A>"
        elif r < 6:
            place = b'<img src="' + url + b'" alt="">'
        elif r < 7:
            place = b"(" + url + b")"
        elif r < 8:
            place = url + b","
        else:
            place = url
        return self.pick(self.fillers) + b" " + place + b" "

    def header(self, title):
        return (b"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>\n"
                b"<meta http-equiv=\"content-type\" content=\"text/html; charset=iso-8859-1\">\n"
                b"<title>" + title + b"</title></head>\n<body>\n")


TRAILER = b"\n</body></html>\n"


def make_big(directory, size):
    text = Text(BIG_SEED)
    urls = 0
    path = os.path.join(directory, "big.htm")
    with open(path, "wb") as out:
        written = 0
        block = [text.header(b"Linkliste")]
        block_size = len(block[0])
        limit = size - len(TRAILER)
        while written + block_size < limit:
            seg = text.segment()
            block.append(seg)
            block_size += len(seg)
            urls += 1
            if block_size >= 1 << 22:
                data = b"".join(block)
                data = data[:limit - written]
                out.write(data)
                written += len(data)
                block, block_size = [], 0
        data = b"".join(block)[:limit - written]
        out.write(data)
        written += len(data)
        out.write(TRAILER)
        written += len(TRAILER)
    print(f"big: {path}: {written} bytes, about {urls} URLs ({written / max(urls, 1):.0f} bytes per URL)")


def make_small(directory, count):
    text = Text(SMALL_SEED)
    total = urls = 0
    for number in range(1, count + 1):
        size = 1024 + text.below(8192 - 1024 + 1)
        parts = [text.header(b"Seite %d" % number)]
        length = len(parts[0]) + len(TRAILER)
        # The same URL density as the big file: a URL per BYTES_PER_URL bytes on average.
        while length < size:
            seg = text.segment()
            parts.append(seg)
            length += len(seg)
            urls += 1
        body, trailer = b"".join(parts), TRAILER
        if number % 4 == 0:  # some pages come with DOS line ends
            body, trailer = body.replace(b"\n", b"\r\n"), trailer.replace(b"\n", b"\r\n")
        data = body[:size - len(trailer)] + trailer
        with open(os.path.join(directory, "f%05d.htm" % number), "wb") as out:
            out.write(data)
        total += len(data)
    print(f"small: {directory}: {count} files, {total} bytes, about {urls} URLs")


REAL_ROOTS = ["/usr/share/doc", "/usr/share/man", "/usr/share/common-licenses"]
NAME_LIMIT = 64  # keeps urltrawl's copy command under its 124-byte command-line limit


def regular_files(root):
    """Every regular file under root (no symlinks, never following one), as bytes paths."""
    found = []
    for top, dirs, files in os.walk(os.fsencode(root), followlinks=False):
        for name in files:
            path = os.path.join(top, name)
            try:
                info = os.lstat(path)
            except OSError:
                continue
            if stat.S_ISREG(info.st_mode):
                found.append((path, info.st_size))
    return found


def flat_name(path, sequence, taken):
    name = path[len(b"/usr/share/"):].replace(b"/", b"_")
    # Bytes that would break a listing line or the copy command urltrawl runs.
    name = bytes(b if b >= 0x20 and b not in b'"\\' and b != 0x7F else 0x5F for b in name)
    if len(name) > NAME_LIMIT or name.lower() in taken:
        # Long (or, ignoring case, repeated) names keep their start and their
        # end; the sequence number keeps them apart.
        name = name[:NAME_LIMIT - 20] + b"~%05d~" % sequence + name[-13:]
        shortened = True
    else:
        shortened = False
    taken.add(name.lower())
    return name, shortened


def make_real(directory, size):
    files = []
    for root in REAL_ROOTS:
        files.extend(regular_files(root))
    files.sort()  # byte order of the whole path
    total = taken_count = shortened = 0
    taken = set()
    for sequence, (path, length) in enumerate(files, 1):
        if total >= size:
            break
        try:
            with open(path, "rb") as source:
                data = source.read()
        except OSError:
            continue  # unreadable: not part of the corpus
        name, was_shortened = flat_name(path, sequence, taken)
        shortened += was_shortened
        with open(os.path.join(os.fsencode(directory), name), "wb") as out:
            out.write(data)
        total += len(data)
        taken_count += 1
    note = "" if total >= size else f" (wanted {size}: this machine has no more)"
    print(f"real: {directory}: {taken_count} files, {total} bytes{note}, "
          f"{shortened} names shortened to {NAME_LIMIT} bytes or fewer")


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("big", "small", "real"):
        sys.exit(__doc__.split("\n\n")[1])
    kind, directory, amount = sys.argv[1], sys.argv[2], int(sys.argv[3])
    os.makedirs(directory, exist_ok=True)
    {"big": make_big, "small": make_small, "real": make_real}[kind](directory, amount)


if __name__ == "__main__":
    main()

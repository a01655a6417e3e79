#!/usr/bin/env python3
"""Writes multipy_unicode.dat: the characters U+4E00..U+9FA5 that have more than one reading,
each line the code point in upper-case hexadecimal and up to five readings as syllable
numbers, single spaces, CR LF. The primary reading (that of ReadingTable.inc) comes first,
so that the order of results, which takes each character's first reading, stays as it is
without the file. It reads the Mandarin readings of the Unicode character database (Debian
package unicode-data, /usr/share/unicode/Unihan_Readings.txt.bz2), which only this script
needs; the build copies the committed file.

    phonetic/tools/make_polyphone_file.py > phonetic/multipy_unicode.dat

After the primary reading come the other readings of kMandarin, then those of the modern
dictionaries (kXHC1983, kTGHZ2013: 行 heng is only in the second), kHanyuPinyin and
kHanyuPinlu. kHanyuPinyin (the historical dictionary) counts only for characters that the
modern ones leave out: for the others it adds readings no longer in use (还 fu, 覃 yan,
仇 ju), under which a name would match another name's pinyin. For the same reason the
readings in NOT_IN_NAMES are left out: characters common in family and given names, read
so only outside names, under which a name would be found by another common name's pinyin
(沈 chen finds 沈伟 for chenwei, 陆 liu 陆军 for liujun).
"""
import sys

from make_reading_table import SYLLABLES, primary_indices, syllable_index, unihan_readings

FIELDS = ("kMandarin", "kXHC1983", "kTGHZ2013", "kHanyuPinyin", "kHanyuPinlu")
MODERN = ("kXHC1983", "kTGHZ2013")
MAX_READINGS = 5

NOT_IN_NAMES = {
    "叶": "xie", "丁": "zheng", "沈": "chen", "陆": "liu", "石": "dan", "贾": "gu", "陶": "yao",
    "莫": "mu", "汤": "shang", "齐": "ji", "殷": "yan", "俞": "shu", "谷": "yu", "盛": "cheng",
    "艾": "yi", "褚": "zhu", "柏": "bo", "和": "hu huo", "万": "mo", "单": "chan", "牟": "mu",
    "瞿": "ju", "车": "ju", "冯": "ping", "蓝": "la", "强": "jiang", "红": "gong", "茜": "xi",
    "露": "lou", "广": "an", "奇": "ji", "伯": "bai", "家": "jie", "娜": "nuo", "莎": "suo",
    "会": "kuai", "思": "sai", "若": "re", "育": "yo",
}


def readings_of(code, fields, primary):
    left_out = NOT_IN_NAMES.get(chr(code), "").split()
    indices = [primary]
    for field in FIELDS:
        if field == "kHanyuPinyin" and any(modern in fields for modern in MODERN):
            continue
        for text in fields.get(field, []):
            index = syllable_index(text)
            # The empty syllable is no reading of a character.
            if index is not None and SYLLABLES[index] and index not in indices and text not in left_out:
                indices.append(index)
    return indices[:MAX_READINGS]


def main():
    readings = unihan_readings(set(FIELDS))
    primary = primary_indices(readings)
    out = sys.stdout.buffer
    for code in sorted(primary):
        indices = readings_of(code, readings.get(code, {}), primary[code])
        if len(indices) > 1:
            out.write(("%04X %s\r\n" % (code, " ".join(str(i) for i in indices))).encode("ascii"))


if __name__ == "__main__":
    main()

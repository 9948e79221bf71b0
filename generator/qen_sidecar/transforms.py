"""The value of an inline XBRL fact as tagged, from the text the report shows and its format.

The generator understands every format of the inline XBRL transformation registries 1 to 4 (by their
namespaces, dated 2010-04-20, 2011-07-31, 2015-02-26 and 2020-02-12), of a later registry of the same
family (any later date: the formats of registry 4 and those with an apostrophe as group separator) and of
the SEC's registry (http://www.sec.gov/inlineXBRL/transformation/...). `FORMATS` lists them by registry.
A format is looked up in the registry its prefix names; a prefix the document does not declare is looked
up by local name, newest registry first. A format that is not understood, or a text that does not fit its
format, gives no value: the viewer then shows the text as displayed and says so, and never invents a
value.

Numbers are then scaled and signed exactly (decimal arithmetic, no floating point).
"""

import datetime
import decimal
import re
import unicodedata

from .transform_names import (
    COUNTRIES,
    EDGAR_LOCATIONS,
    ENTITY_FILER_CATEGORIES,
    EXCHANGES,
    JAPANESE_ERAS,
    ROMAN_MONTHS,
    SAKA_MONTHS,
    STATES_AND_PROVINCES,
    fold,
    month_of,
    name_key,
)

FAMILY = "http://www.xbrl.org/inlineXBRL/transformation/"
SEC_FAMILY = "http://www.sec.gov/inlineXBRL/transformation/"
NAMESPACES = {
    FAMILY + "2010-04-20": "1",
    FAMILY + "2011-07-31": "2",
    FAMILY + "2015-02-26": "3",
    FAMILY + "2020-02-12": "4",
    SEC_FAMILY + "2015-08-31": "sec",
}
LATEST_DATE = "2020-02-12"

# Longest text a format reads; anything longer is not a formatted value.
MAX_INPUT = 500

_SPACES = " \u00a0\u202f\u2009\u2007"
_APOSTROPHES = "'\u2019"
_DASHES = "-\u2010\u2011\u2012\u2013\u2014\u2015\u2212\ufe58\ufe63\uff0d"


def registry_of(namespace):
    """The registry key ("1" to "5", "sec") of a namespace, or None."""
    namespace = (namespace or "").strip()
    if namespace in NAMESPACES:
        return NAMESPACES[namespace]
    for family, key in ((FAMILY, "5"), (SEC_FAMILY, "sec")):
        if namespace.startswith(family):
            date = namespace[len(family):].rstrip("/")
            if re.fullmatch(r"\d{4}-\d{2}-\d{2}", date) and (key == "sec" or date > LATEST_DATE):
                return key
    return None


# ---- Text --------------------------------------------------------------------------------------------------


def _ascii_digits(text):
    """Every decimal digit of any script as its ASCII digit; full-width and other compatibility forms
    folded."""
    text = unicodedata.normalize("NFKC", text)
    if text.isascii():
        return text
    return "".join(str(unicodedata.decimal(c)) if c.isdecimal() else c for c in text)


def _tokens(text):
    """The runs of digits and the runs of letters (with their combining marks) of the text; everything
    else separates."""
    tokens = []
    current = []
    kind = None
    for c in text:
        category = unicodedata.category(c)
        k = "d" if c.isdigit() else ("l" if category[0] in "LM" else None)
        if k != kind or k is None:
            if current:
                tokens.append("".join(current))
            current = []
            kind = k
        if k is not None:
            current.append(c)
    if current:
        tokens.append("".join(current))
    return tokens


# ---- Numbers -----------------------------------------------------------------------------------------------


def _canonical(integer, fraction):
    integer = integer.lstrip("0") or "0"
    return integer + ("." + fraction if fraction else "")


def _number_pattern(group_chars, decimal_mark, indian=False):
    group = "[%s]" % re.escape(group_chars) if group_chars else None
    alternatives = [r"\d+"]
    if group:
        alternatives.insert(0, r"\d{1,3}(?:%s\d{3})+" % group)
        if indian:
            alternatives.insert(0, r"\d{1,2}(?:%s\d{2})+%s\d{3}" % (group, group))
    integer = "(?P<int>%s)" % "|".join(alternatives)
    fraction = r"%s(?P<frac>\d+)" % re.escape(decimal_mark)
    return re.compile(r"(?:%s(?:%s)?|(?P<bare>)%s)" % (integer, fraction, fraction.replace("frac", "bfrac")))


def _number(group_chars, decimal_mark, indian=False):
    pattern = _number_pattern(group_chars, decimal_mark, indian)

    def parse(text):
        if len(text) > MAX_INPUT:
            return None
        text = _ascii_digits(text).strip(_SPACES + "\t\r\n")
        match = pattern.fullmatch(text)
        if not match:
            return None
        if match.group("bare") is not None:
            return _canonical("0", match.group("bfrac"))
        integer = re.sub(r"\D", "", match.group("int"))
        return _canonical(integer, match.group("frac"))

    return parse


def _unit_decimal(group_chars, indian=False):
    """A whole part, a unit word, and optionally a fraction of one or two digits (hundredths) and a unit
    word: "5 euro 25" is 5.25, "7 dollars 5 cents" 7.05."""
    whole = _number_pattern(group_chars, "\x00", indian)

    def parse(text):
        if len(text) > MAX_INPUT:
            return None
        text = _ascii_digits(text).strip(_SPACES + "\t\r\n")
        match = re.fullmatch(r"([\d%s]+?)\s*([^\d\s][^\d]*?)\s*(?:(\d{1,2})\s*(?:[^\d\s][^\d]*)?)?" % re.escape(group_chars), text)
        if not match or not match.group(2).strip(_SPACES + ".,"):
            return None
        integer = whole.fullmatch(match.group(1))
        if not integer or integer.group("int") is None:
            return None
        fraction = match.group(3)
        digits = re.sub(r"\D", "", integer.group("int"))
        return _canonical(digits, fraction.zfill(2) if fraction else None)

    return parse


def _dash(text):
    text = text.strip(_SPACES + "\t\r\n")
    return "0" if text and all(c in _DASHES for c in text) else None


def _fixed(value):
    return lambda text: value


# ---- Dates -------------------------------------------------------------------------------------------------

# Words that stand beside the parts of a written date and carry no part of it ("31st of March", "31 de
# marzo de 2024", "2024. gada 31. decembris", "2024 m. gruodžio 31 d.", "31 grudnia 2024 r.").
_FILLERS = {fold(w) for w in (
    "of the de del do da di le la el den der des st nd rd th er ème e o a m d g r gada roku rok godine god "
    "год г évi ano año anno jahr 年 月 日 day den dne").split()}


def _year(token):
    if len(token) == 4:
        return int(token)
    if len(token) == 2:
        number = int(token)
        return 2000 + number if number < 50 else 1900 + number
    return None


def _date_result(year, month, day):
    if month is None or not 1 <= month <= 12:
        return None
    if day is not None:
        try:
            datetime.date(year if year is not None else 2000, month, day)
        except ValueError:
            return None
    if year is not None and day is not None:
        return "%04d-%02d-%02d" % (year, month, day)
    if year is not None:
        return "%04d-%02d" % (year, month)
    return "--%02d-%02d" % (month, day)


def _date(order, months="number", language=None):
    """A date whose parts come in `order` ("d", "m", "y" letters); the month is a number, a name in the
    language ("name"), or a Roman numeral ("roman")."""

    def month(token):
        if token.isdigit():
            return int(token) if months == "number" else None
        if months == "roman":
            return ROMAN_MONTHS.get(fold(token))
        if months == "name":
            return month_of(token, language)
        return None

    def parse(text):
        if len(text) > MAX_INPUT:
            return None
        parts = []
        for token in _tokens(_ascii_digits(text)):
            if not token.isdigit() and fold(token) in _FILLERS and not (months == "name" and month_of(token, language)):
                continue
            parts.append(token)
        if len(parts) != len(order):
            return None
        year = day = number = None
        for field, token in zip(order, parts):
            if field == "d":
                if not token.isdigit() or len(token) > 2:
                    return None
                day = int(token)
            elif field == "y":
                if not token.isdigit():
                    return None
                year = _year(token)
                if year is None:
                    return None
            else:
                number = month(token)
                if number is None:
                    return None
        return _date_result(year, number, day)

    return parse


def _japanese_era(with_day):
    pattern = re.compile(
        r"(明治|大正|昭和|平成|令和|[MTSHRmtshr])\s*\.?\s*(元|\d{1,2})\s*[年.\-/]\s*(\d{1,2})\s*(?:月%s)"
        % (r"\s*(\d{1,2})\s*日?|[.\-/]\s*(\d{1,2})" if with_day else r"?")
    )

    def parse(text):
        match = pattern.fullmatch(_ascii_digits(text).strip())
        if not match:
            return None
        era = JAPANESE_ERAS[match.group(1).lower() if match.group(1).isascii() else match.group(1)]
        year = era + (1 if match.group(2) == "元" else int(match.group(2))) - 1
        day = None
        if with_day:
            day_text = match.group(4) or match.group(5)
            if day_text is None:
                return None
            day = int(day_text)
        return _date_result(year, int(match.group(3)), day)

    return parse


def _saka(text):
    """A date of the Indian national calendar (day, month name, Saka year) as its Gregorian date."""
    if len(text) > MAX_INPUT:
        return None
    parts = [t for t in _tokens(_ascii_digits(text)) if t.isdigit() or fold(t) not in _FILLERS]
    if len(parts) != 3 or not parts[0].isdigit() or not parts[2].isdigit() or len(parts[2]) != 4:
        return None
    day, month, year = int(parts[0]), SAKA_MONTHS.get(fold(parts[1])), int(parts[2])
    if month is None:
        return None
    gregorian = year + 78
    leap = gregorian % 4 == 0 and (gregorian % 100 != 0 or gregorian % 400 == 0)
    lengths = [31 if leap else 30] + [31] * 5 + [30] * 6
    if not 1 <= day <= lengths[month - 1]:
        return None
    start = datetime.date(gregorian, 3, 21 if leap else 22)
    result = start + datetime.timedelta(days=sum(lengths[: month - 1]) + day - 1)
    return result.isoformat()


# ---- The SEC's formats -------------------------------------------------------------------------------------

_BALLOT_BOXES = {"\u2610": "false", "\u2611": "true", "\u2612": "true"}


def _ballot_box(true, false):
    def parse(text):
        value = _BALLOT_BOXES.get(text.strip(_SPACES + "\t\r\n"))
        if value is None:
            return None
        return true if value == "true" else false

    return parse


def _lookup(table):
    def parse(text):
        if len(text) > MAX_INPUT:
            return None
        return table.get(name_key(text))

    return parse


_UNITS = {"zero": 0, "no": 0, "none": 0, "nil": 0, "a": 1, "an": 1, "one": 1, "two": 2, "three": 3, "four": 4,
          "five": 5, "six": 6, "seven": 7, "eight": 8, "nine": 9, "ten": 10, "eleven": 11, "twelve": 12,
          "thirteen": 13, "fourteen": 14, "fifteen": 15, "sixteen": 16, "seventeen": 17, "eighteen": 18,
          "nineteen": 19, "twenty": 20, "thirty": 30, "forty": 40, "fifty": 50, "sixty": 60, "seventy": 70,
          "eighty": 80, "ninety": 90}
_SCALES = {"thousand": 10**3, "million": 10**6, "billion": 10**9, "trillion": 10**12}


def _words_number(words):
    """The whole number that English number words give ("one hundred twenty-three thousand"), or None."""
    if not words:
        return None
    total = current = 0
    seen_any = False
    for word in words:
        if word == "and":
            continue
        if word.isdigit():
            current += int(word)
        elif word in _UNITS:
            current += _UNITS[word]
        elif word == "hundred":
            current = (current or 1) * 100
        elif word in _SCALES:
            total += (current or 1) * _SCALES[word]
            current = 0
        else:
            return None
        seen_any = True
    return total + current if seen_any else None


def _words(text):
    return re.findall(r"[a-z]+|\d+", fold(text).replace(",", ""))


def _number_words(text):
    if len(text) > MAX_INPUT:
        return None
    number = _words_number(_words(text))
    return None if number is None else str(number)


_DURATION_UNITS = {"year": "Y", "years": "Y", "yr": "Y", "yrs": "Y", "month": "M", "months": "M", "week": "W",
                   "weeks": "W", "day": "D", "days": "D"}


def _duration_text(years=0, months=0, days=0, hours=0, minutes=0, seconds=0):
    def number(value):
        text = format(value, "f")
        return text.rstrip("0").rstrip(".") if "." in text else text

    date = "".join(number(v) + u for v, u in ((years, "Y"), (months, "M"), (days, "D")) if v)
    time = "".join(number(v) + u for v, u in ((hours, "H"), (minutes, "M"), (seconds, "S")) if v)
    if not date and not time:
        return "P0D"
    return "P" + date + ("T" + time if time else "")


def _duration_words(text):
    """"five years", "six-month", "two years and six months", "a week" as a duration."""
    if len(text) > MAX_INPUT:
        return None
    parts = {"Y": 0, "M": 0, "D": 0}
    pending = []
    found = False
    for word in _words(text):
        unit = _DURATION_UNITS.get(word)
        if unit is None:
            pending.append(word)
            continue
        number = _words_number(pending)
        if number is None:
            return None
        if unit == "W":
            parts["D"] += 7 * number
        else:
            parts[unit] += number
        pending = []
        found = True
    if pending and _words_number(pending) != 0:
        return None
    if not found:
        return "P0D" if pending else None
    return _duration_text(parts["Y"], parts["M"], parts["D"])


_DAYS_PER_MONTH = decimal.Decimal("30.4375")


def _decimal_duration(unit):
    """A decimal count of years, months, weeks, days or hours as a duration; the fraction of a unit goes
    to the next smaller one (a month counted as 30.4375 days), whole units only except for seconds."""
    parse_number = _number(",", ".")

    def parse(text):
        number = parse_number(text)
        if number is None:
            return None
        value = decimal.Decimal(number)
        fields = {}
        if unit == "W":
            value, unit_here = value * 7, "D"
        else:
            unit_here = unit
        chain = {"Y": ("M", 12), "M": ("D", _DAYS_PER_MONTH), "D": ("H", 24), "H": ("MIN", 60), "MIN": ("S", 60)}
        while True:
            if unit_here == "S":
                fields["S"] = value
                break
            whole = value.to_integral_value(rounding=decimal.ROUND_FLOOR)
            fields[unit_here] = whole
            rest = value - whole
            # A fraction of a month (from years or months) ends in whole days: a month has no whole
            # number of hours.
            if not rest or (unit_here == "D" and unit in ("Y", "M")):
                break
            unit_here, factor = chain[unit_here]
            value = rest * factor
        return _duration_text(fields.get("Y", 0), fields.get("M", 0), fields.get("D", 0), fields.get("H", 0),
                              fields.get("MIN", 0), fields.get("S", 0))

    return parse


_QUARTER_WORDS = {"first": 1, "1st": 1, "second": 2, "2nd": 2, "third": 3, "3rd": 3, "fourth": 4, "4th": 4,
                  "q1": 1, "q2": 2, "q3": 3, "q4": 4, "1q": 1, "2q": 2, "3q": 3, "4q": 4}
_QUARTER_ENDS = {1: (3, 31), 2: (6, 30), 3: (9, 30), 4: (12, 31)}


def _quarter_end(text):
    """The last day of a calendar quarter: "Q3 2020", "third quarter of 2020", "2020 1st quarter"."""
    if len(text) > MAX_INPUT:
        return None
    quarter = year = None
    for word in re.findall(r"[a-z0-9]+", fold(text)):
        if word in _QUARTER_WORDS and quarter is None:
            quarter = _QUARTER_WORDS[word]
        elif word.isdigit() and len(word) == 4 and year is None:
            year = int(word)
        elif word in ("quarter", "qtr", "of", "the", "ended", "ending", "fiscal", "calendar"):
            continue
        else:
            return None
    if quarter is None or year is None:
        return None
    month, day = _QUARTER_ENDS[quarter]
    return "%04d-%02d-%02d" % (year, month, day)


# ---- The registries ----------------------------------------------------------------------------------------

_DOT_GROUPS = "," + _SPACES
_COMMA_GROUPS = "." + _SPACES


def _registry_1():
    en = "en"
    formats = {
        "numcomma": _number("", ","),
        "numcommadot": _number(",", "."),
        "numdash": _dash,
        "numdotcomma": _number(".", ","),
        "numspacecomma": _number(_SPACES, ","),
        "numspacedot": _number(_SPACES, "."),
        "datedoteu": _date("dmy"),
        "datedotus": _date("mdy"),
        "dateslasheu": _date("dmy"),
        "dateslashus": _date("mdy"),
        "datelonguk": _date("dmy", "name", en),
        "datelongus": _date("mdy", "name", en),
        "dateshortuk": _date("dmy", "name", en),
        "dateshortus": _date("mdy", "name", en),
        "datelongdaymonthuk": _date("dm", "name", en),
        "datelongmonthdayus": _date("md", "name", en),
        "dateshortdaymonthuk": _date("dm", "name", en),
        "dateshortmonthdayus": _date("md", "name", en),
        "dateslashdaymontheu": _date("dm"),
        "dateslashmonthdayus": _date("md"),
        "datelongyearmonth": _date("ym", "name", en),
        "dateshortyearmonth": _date("ym", "name", en),
        "datelongmonthyear": _date("my", "name", en),
        "dateshortmonthyear": _date("my", "name", en),
    }
    return formats


def _registry_2():
    return {
        "booleanfalse": _fixed("false"),
        "booleantrue": _fixed("true"),
        "nocontent": _fixed(""),
        "zerodash": _dash,
        "numdotdecimal": _number(_DOT_GROUPS, "."),
        "numcommadecimal": _number(_COMMA_GROUPS, ","),
        "numunitdecimal": _unit_decimal(_COMMA_GROUPS + ","),
        "datedaymonth": _date("dm"),
        "datedaymonthen": _date("dm", "name", "en"),
        "datedaymonthyear": _date("dmy"),
        "datedaymonthyearen": _date("dmy", "name", "en"),
        "datemonthday": _date("md"),
        "datemonthdayen": _date("md", "name", "en"),
        "datemonthdayyear": _date("mdy"),
        "datemonthdayyearen": _date("mdy", "name", "en"),
        "datemonthyearen": _date("my", "name", "en"),
        "dateyearmonthen": _date("ym", "name", "en"),
        "dateyearmonthdaycjk": _date("ymd"),
        "dateyearmonthcjk": _date("ym"),
        "dateerayearmonthdayjp": _japanese_era(True),
        "dateerayearmonthjp": _japanese_era(False),
    }


def _registry_3(registry_2):
    formats = dict(registry_2)
    formats.update({
        "calindaymonthyear": _saka,
        "datedaymonthdk": _date("dm", "name", "da"),
        "datedaymonthyeardk": _date("dmy", "name", "da"),
        "datemonthyeardk": _date("my", "name", "da"),
        "datedaymonthyearin": _date("dmy", "name", "hi"),
        "datemonthyearin": _date("my", "name", "hi"),
        "datemonthyear": _date("my"),
        "dateyearmonthday": _date("ymd"),
        "numdotdecimalin": _number(_DOT_GROUPS, ".", indian=True),
        "numunitdecimalin": _unit_decimal(_DOT_GROUPS, indian=True),
    })
    return formats


_DAY_MONTH_LANGUAGES = ("bg", "cs", "cy", "da", "de", "el", "en", "es", "et", "fi", "fr", "hr", "it", "lv", "nl",
                        "no", "pl", "pt", "ro", "sk", "sl", "sv")


def _registry_4():
    formats = {
        "fixed-empty": _fixed(""),
        "fixed-false": _fixed("false"),
        "fixed-true": _fixed("true"),
        "fixed-zero": _fixed("0"),
        "num-dot-decimal": _number(_DOT_GROUPS, "."),
        "num-comma-decimal": _number(_COMMA_GROUPS, ","),
        "num-unit-decimal": _unit_decimal(_COMMA_GROUPS + ","),
        "date-day-month": _date("dm"),
        "date-day-month-year": _date("dmy"),
        "date-month-day": _date("md"),
        "date-month-day-year": _date("mdy"),
        "date-month-year": _date("my"),
        "date-year-month": _date("ym"),
        "date-year-month-day": _date("ymd"),
        "date-day-monthroman": _date("dm", "roman"),
        "date-day-monthroman-year": _date("dmy", "roman"),
        "date-monthroman-year": _date("my", "roman"),
        "date-monthname-day-year-en": _date("mdy", "name", "en"),
        "date-year-day-monthname-lv": _date("ydm", "name", "lv"),
        "date-ind-day-monthname-year-hi": _saka,
        "date-jpn-era-year-month": _japanese_era(False),
        "date-jpn-era-year-month-day": _japanese_era(True),
    }
    for language in _DAY_MONTH_LANGUAGES:
        formats["date-day-monthname-" + language] = _date("dm", "name", language)
    for language in _DAY_MONTH_LANGUAGES + ("hi",):
        formats["date-day-monthname-year-" + language] = _date("dmy", "name", language)
        formats["date-monthname-year-" + language] = _date("my", "name", language)
    for language in ("en", "hu", "lt"):
        formats["date-monthname-day-" + language] = _date("md", "name", language)
    for language in ("en", "hu", "lt", "lv"):
        formats["date-year-monthname-" + language] = _date("ym", "name", language)
    for language in ("hu", "lt"):
        formats["date-year-monthname-day-" + language] = _date("ymd", "name", language)
    return formats


def _registry_5(registry_4):
    formats = dict(registry_4)
    formats.update({
        "num-dot-decimal-apos": _number(_APOSTROPHES + _SPACES, "."),
        "num-comma-decimal-apos": _number(_APOSTROPHES + _SPACES, ","),
        "num-unit-decimal-apos": _unit_decimal(_APOSTROPHES + _SPACES),
    })
    return formats


def _registry_sec():
    return {
        "boolballotbox": _ballot_box("true", "false"),
        "yesnoballotbox": _ballot_box("Yes", "No"),
        "countrynameen": _lookup(COUNTRIES),
        "stateprovnameen": _lookup(STATES_AND_PROVINCES),
        "edgarprovcountryen": _lookup(EDGAR_LOCATIONS),
        "entityfilercategoryen": _lookup(ENTITY_FILER_CATEGORIES),
        "exchnameen": _lookup(EXCHANGES),
        "duryear": _decimal_duration("Y"),
        "durmonth": _decimal_duration("M"),
        "durweek": _decimal_duration("W"),
        "durday": _decimal_duration("D"),
        "durhour": _decimal_duration("H"),
        "durwordsen": _duration_words,
        "numwordsen": _number_words,
        "datequarterend": _quarter_end,
        "numinf": _fixed("INF"),
        "numneginf": _fixed("-INF"),
        "numnan": _fixed("NaN"),
    }


# A later registry keeps the formats of the one it extends: the same parsers.
_TR2 = _registry_2()
_TR4 = _registry_4()
REGISTRIES = {
    "1": _registry_1(),
    "2": _TR2,
    "3": _registry_3(_TR2),
    "4": _TR4,
    "5": _registry_5(_TR4),
    "sec": _registry_sec(),
}
FORMATS = {key: frozenset(formats) for key, formats in REGISTRIES.items()}
_NEWEST_FIRST = ("5", "sec", "3", "1")

# The values of these formats are not numbers, but stand as they are for a numeric fact.
SPECIAL_NUMBERS = {"INF", "-INF", "NaN"}


def parser(namespace, local_name):
    """The function that reads a text in the format, or None when the format is not understood. Without
    a namespace (an undeclared prefix) the local name is looked up in every registry, newest first."""
    local_name = (local_name or "").strip()
    if namespace is not None:
        key = registry_of(namespace)
        return REGISTRIES[key].get(local_name) if key else None
    for key in _NEWEST_FIRST:
        found = REGISTRIES[key].get(local_name)
        if found is not None:
            return found
    return None


def split_format(format_name):
    """(namespace, local name) of a format as "{namespace}local" or, with an undeclared prefix, as
    written ("prefix:local": no namespace)."""
    format_name = (format_name or "").strip()
    if format_name.startswith("{") and "}" in format_name:
        namespace, local_name = format_name[1:].split("}", 1)
        return namespace, local_name
    return None, format_name.rsplit(":", 1)[-1]


def transform(namespace, local_name, text):
    """The value of `text` in the format, or None when the format is not understood or the text does not
    fit it."""
    parse = parser(namespace, local_name)
    if parse is None:
        return None
    try:
        return parse(text)
    except (ValueError, ArithmeticError, OverflowError):
        return None


def scaled(number, scale, sign):
    """The number text multiplied by ten to the power `scale`, with the sign applied; None when the text
    is not a decimal number."""
    if number in SPECIAL_NUMBERS:
        if sign == "-" and number != "NaN":
            return "INF" if number == "-INF" else "-INF"
        return number
    if len(number) > MAX_INPUT:
        return None
    try:
        value = decimal.Decimal(number)
    except decimal.InvalidOperation:
        return None
    if not value.is_finite():
        return None
    try:
        power = int(scale) if scale not in (None, "") else 0
    except ValueError:
        return None
    if abs(power) > 1000:
        return None
    exact = decimal.Context(prec=len(value.as_tuple().digits) + 2, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN)
    value = value.scaleb(power, context=exact)
    if sign == "-":
        value = value.copy_negate()
    text = format(value, "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    if text in ("-0", ""):
        text = "0"
    return text

"""The value of an inline XBRL fact as tagged, from the text the report shows.

The common transformation formats of the inline XBRL transformation registries are understood by their
local names (the registry versions share them); a format that is not understood leaves the value as the
text shown, so the viewer never invents a value. Numbers are then scaled and signed exactly (decimal
arithmetic, no floating point).
"""

import decimal
import re

_MONTHS = {}
for _number, _names in enumerate(
    [
        ("jan", "januari", "january", "januar", "janvier", "jän"),
        ("feb", "februari", "february", "februar", "février", "fevrier", "fév"),
        ("mar", "maart", "march", "märz", "maerz", "mars", "mrt", "mär"),
        ("apr", "april", "avril"),
        ("may", "mei", "mai"),
        ("jun", "juni", "june", "juin"),
        ("jul", "juli", "july", "juillet"),
        ("aug", "augustus", "august", "août", "aout"),
        ("sep", "september", "sept", "septembre"),
        ("oct", "oktober", "october", "octobre", "okt"),
        ("nov", "november", "novembre"),
        ("dec", "december", "dezember", "décembre", "decembre", "dez", "déc"),
    ],
    start=1,
):
    for _name in _names:
        _MONTHS[_name] = _number


def _month(token):
    if token.isdigit():
        number = int(token)
        return number if 1 <= number <= 12 else None
    token = token.lower().rstrip(".")
    if token in _MONTHS:
        return _MONTHS[token]
    return _MONTHS.get(token[:3])


def _year(token):
    if not token.isdigit():
        return None
    if len(token) == 4:
        return int(token)
    if len(token) == 2:
        number = int(token)
        return 2000 + number if number < 50 else 1900 + number
    return None


def _day(token):
    if not token.isdigit():
        return None
    number = int(token)
    return number if 1 <= number <= 31 else None


_DATE_ORDERS = [
    # (format name fragments, field order); the first whose fragment occurs in the name wins.
    (("day-month-year", "daymonthyear", "dateslasheu", "datedoteu", "day-monthname-year", "daymonthnameyear"), "dmy"),
    (("month-day-year", "monthdayyear", "dateslashus", "datedotus", "monthname-day-year", "monthnamedayyear"), "mdy"),
    (("year-month-day", "yearmonthday", "year-monthname-day"), "ymd"),
    (("month-year", "monthyear", "monthname-year", "monthnameyear"), "my"),
    (("year-month", "yearmonth", "year-monthname"), "ym"),
    (("day-month", "daymonth", "day-monthname", "daymonthname", "datedaymonth"), "dm"),
    (("month-day", "monthday", "monthname-day", "monthnameday"), "md"),
]


def _date(name, text):
    order = None
    for fragments, fields in _DATE_ORDERS:
        if any(fragment in name for fragment in fragments):
            order = fields
            break
    if order is None:
        return None
    tokens = re.findall(r"[0-9]+|[^\W\d_]+\.?", text)
    tokens = [t for t in tokens if t.rstrip(".").lower() not in ("de", "of", "the", "le", "der")]
    if len(tokens) != len(order):
        return None
    day = month = year = None
    for field, token in zip(order, tokens):
        token = token.rstrip(".") if not token.isdigit() else token
        if field == "d":
            day = _day(token)
            if day is None:
                return None
        elif field == "m":
            month = _month(token)
            if month is None:
                return None
        else:
            year = _year(token)
            if year is None:
                return None
    if year is not None and day is not None:
        return "%04d-%02d-%02d" % (year, month, day)
    if year is not None:
        return "%04d-%02d" % (year, month)
    return "--%02d-%02d" % (month, day)


def _digits_only(text, decimal_mark):
    kept = [c for c in text if c.isdigit() or c == decimal_mark]
    number = "".join(kept)
    if decimal_mark != ".":
        number = number.replace(decimal_mark, ".")
    if not number or number.count(".") > 1 or number == ".":
        return None
    if number.endswith("."):
        number = number[:-1]
    if number.startswith("."):
        number = "0" + number
    return number


def _unit_decimal(text):
    # "5 euro 25" is 5.25: the first group of digits is the whole part, the second the fraction.
    groups = re.findall(r"[0-9]+", text)
    if not groups or len(groups) > 2:
        return None
    return groups[0] if len(groups) == 1 else groups[0] + "." + groups[1]


_DOT_DECIMAL = {"num-dot-decimal", "numdotdecimal", "numspacedot", "numcommadot", "num-dot-decimal-apos"}
_COMMA_DECIMAL = {"num-comma-decimal", "numcommadecimal", "numspacecomma", "numdotcomma", "num-comma-decimal-apos"}


def format_local_name(format_qname):
    return format_qname.rsplit(":", 1)[-1].strip().lower() if format_qname else ""


def transform(format_qname, text):
    """The transformed value of `text` for the format, or None when the format is not understood or the
    text does not fit it."""
    name = format_local_name(format_qname)
    stripped = text.strip()
    if not name:
        return stripped
    if name in ("fixed-zero", "zerodash", "numdash", "fixed-dash"):
        return "0"
    if name in ("fixed-empty", "nocontent"):
        return ""
    if name in ("fixed-true", "booleantrue"):
        return "true"
    if name in ("fixed-false", "booleanfalse"):
        return "false"
    if name.startswith("date"):
        return _date(name, stripped)
    if name in ("num-unit-decimal", "numunitdecimal", "num-unit-decimal-apos"):
        return _unit_decimal(stripped)
    if name in _DOT_DECIMAL:
        return _digits_only(stripped, ".")
    if name in _COMMA_DECIMAL:
        return _digits_only(stripped, ",")
    return None


def scaled(number, scale, sign):
    """The number text multiplied by ten to the power `scale`, with the sign applied; None when the text
    is not a decimal number."""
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

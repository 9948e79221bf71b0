"""The transformation formats: every format of the registries the generator claims, each with a shown text
and the value it gives, and the texts that do not fit their format (no value)."""

import unittest

from qen_sidecar import transforms
from qen_sidecar.transforms import REGISTRIES, scaled, transform

NS = {
    "1": "http://www.xbrl.org/inlineXBRL/transformation/2010-04-20",
    "2": "http://www.xbrl.org/inlineXBRL/transformation/2011-07-31",
    "3": "http://www.xbrl.org/inlineXBRL/transformation/2015-02-26",
    "4": "http://www.xbrl.org/inlineXBRL/transformation/2020-02-12",
    "5": "http://www.xbrl.org/inlineXBRL/transformation/2022-02-16",
    "sec": "http://www.sec.gov/inlineXBRL/transformation/2015-08-31",
}

# (registry, format, text as shown, value; None: the text does not fit the format)
CASES = [
    # Registry 1
    ("1", "numcomma", "1234,56", "1234.56"),
    ("1", "numcomma", "1.234,56", None),
    ("1", "numcommadot", "1,234,567.89", "1234567.89"),
    ("1", "numcommadot", "1,23", None),
    ("1", "numdash", "-", "0"),
    ("1", "numdash", "\u2014", "0"),
    ("1", "numdash", "12", None),
    ("1", "numdotcomma", "1.234.567,89", "1234567.89"),
    ("1", "numspacecomma", "1 234 567,89", "1234567.89"),
    ("1", "numspacecomma", "1\u00a0234,5", "1234.5"),
    ("1", "numspacedot", "1 234 567.89", "1234567.89"),
    ("1", "datedoteu", "31.12.2024", "2024-12-31"),
    ("1", "datedoteu", "31.12.24", "2024-12-31"),
    ("1", "datedotus", "12.31.2024", "2024-12-31"),
    ("1", "dateslasheu", "31/12/2024", "2024-12-31"),
    ("1", "dateslasheu", "31/02/2024", None),
    ("1", "dateslashus", "12/31/2024", "2024-12-31"),
    ("1", "datelonguk", "31 July 2022", "2022-07-31"),
    ("1", "datelonguk", "21 September 2020", "2020-09-21"),
    ("1", "datelongus", "July 31, 2022", "2022-07-31"),
    ("1", "dateshortuk", "31 Jul 22", "2022-07-31"),
    ("1", "dateshortus", "Jul 31, 2022", "2022-07-31"),
    ("1", "datelongdaymonthuk", "31 July", "--07-31"),
    ("1", "datelongmonthdayus", "July 31", "--07-31"),
    ("1", "dateshortdaymonthuk", "29 Feb", "--02-29"),
    ("1", "dateshortmonthdayus", "Feb 29", "--02-29"),
    ("1", "dateslashdaymontheu", "31/12", "--12-31"),
    ("1", "dateslashmonthdayus", "12/31", "--12-31"),
    ("1", "datelongyearmonth", "2022 July", "2022-07"),
    ("1", "dateshortyearmonth", "22 Jul", "2022-07"),
    ("1", "datelongmonthyear", "July 2022", "2022-07"),
    ("1", "dateshortmonthyear", "Jul 22", "2022-07"),
    # Registry 2
    ("2", "booleanfalse", "no", "false"),
    ("2", "booleantrue", "yes", "true"),
    ("2", "nocontent", "anything", ""),
    ("2", "zerodash", "\u2013", "0"),
    ("2", "numdotdecimal", "1,234,567.89", "1234567.89"),
    ("2", "numdotdecimal", " 1 234 ", "1234"),
    ("2", "numdotdecimal", ".5", "0.5"),
    ("2", "numdotdecimal", "12.5", "12.5"),
    ("2", "numdotdecimal", "1.2.3", None),
    ("2", "numdotdecimal", "no digits", None),
    ("2", "numcommadecimal", "1.234.567,89", "1234567.89"),
    ("2", "numcommadecimal", "0,5", "0.5"),
    ("2", "numunitdecimal", "5 euro 25", "5.25"),
    ("2", "numunitdecimal", "7 dollars 5 cents", "7.05"),
    ("2", "numunitdecimal", "1.234 Euro 56", "1234.56"),
    ("2", "datedaymonth", "31.12", "--12-31"),
    ("2", "datedaymonthen", "31st December", "--12-31"),
    ("2", "datedaymonthyear", "31-12-2024", "2024-12-31"),
    ("2", "datedaymonthyear", "32-13-2024", None),
    ("2", "datedaymonthyearen", "10th September 2018", "2018-09-10"),
    ("2", "datedaymonthyearen", "1st of March, 2021", "2021-03-01"),
    ("2", "datedaymonthyearen", "31 October 2017", "2017-10-31"),
    ("2", "datedaymonthyearen", "31 Octember 2017", None),
    ("2", "datemonthday", "12/31", "--12-31"),
    ("2", "datemonthdayen", "December 31", "--12-31"),
    ("2", "datemonthdayyear", "12/31/2024", "2024-12-31"),
    ("2", "datemonthdayyearen", "September 26, 2020", "2020-09-26"),
    ("2", "datemonthdayyearen", "Sept. 26, 2020", "2020-09-26"),
    ("2", "datemonthyearen", "December 2024", "2024-12"),
    ("2", "dateyearmonthen", "2024 December", "2024-12"),
    ("2", "dateyearmonthdaycjk", "2024年12月31日", "2024-12-31"),
    ("2", "dateyearmonthdaycjk", "２０２４年１２月３１日", "2024-12-31"),
    ("2", "dateyearmonthcjk", "2024年12月", "2024-12"),
    ("2", "dateerayearmonthdayjp", "令和2年3月31日", "2020-03-31"),
    ("2", "dateerayearmonthdayjp", "平成元年1月8日", "1989-01-08"),
    ("2", "dateerayearmonthjp", "平成31年4月", "2019-04"),
    # Registry 3
    ("3", "calindaymonthyear", "1 Chaitra 1946", "2024-03-21"),
    ("3", "calindaymonthyear", "11 Pausha 1945", "2024-01-01"),
    ("3", "calindaymonthyear", "31 Chaitra 1945", None),
    ("3", "datedaymonthdk", "31. dec.", "--12-31"),
    ("3", "datedaymonthyeardk", "31. december 2024", "2024-12-31"),
    ("3", "datemonthyeardk", "maj 2024", "2024-05"),
    ("3", "datedaymonthyearin", "३१ दिसंबर २०२४", "2024-12-31"),
    ("3", "datemonthyearin", "मार्च 2024", "2024-03"),
    ("3", "datemonthyear", "12/2024", "2024-12"),
    ("3", "dateyearmonthday", "2024-12-31", "2024-12-31"),
    ("3", "numdotdecimalin", "1,00,00,000.50", "10000000.50"),
    ("3", "numdotdecimalin", "1,234,567", "1234567"),
    ("3", "numunitdecimalin", "1,00,000 rupees 50 paise", "100000.50"),
    # Registry 4 (names and Roman numerals by language follow below)
    ("4", "fixed-empty", "whatever", ""),
    ("4", "fixed-false", "nee", "false"),
    ("4", "fixed-true", "ja", "true"),
    ("4", "fixed-zero", "-", "0"),
    ("4", "num-dot-decimal", "144,097", "144097"),
    ("4", "num-dot-decimal", "1\u202f234.5", "1234.5"),
    ("4", "num-dot-decimal", "1,2345", None),
    ("4", "num-comma-decimal", "2.500,50", "2500.50"),
    ("4", "num-comma-decimal", "1.234.567,89", "1234567.89"),
    ("4", "date-day-monthname-year-en", "31 December 2024", "2024-12-31"),
    ("4", "date-day-monthname-year-nl", "31 december 2024", "2024-12-31"),
    ("4", "num-unit-decimal", "12 euro 5", "12.05"),
    ("4", "date-day-month", "31/12", "--12-31"),
    ("4", "date-day-month-year", "1.2.24", "2024-02-01"),
    ("4", "date-month-day", "12-31", "--12-31"),
    ("4", "date-month-day-year", "12/31/2024", "2024-12-31"),
    ("4", "date-month-year", "12.2024", "2024-12"),
    ("4", "date-year-month", "2024/12", "2024-12"),
    ("4", "date-year-month-day", "2024-12-31", "2024-12-31"),
    ("4", "date-year-month-day", "2024年12月31日", "2024-12-31"),
    ("4", "date-day-monthroman", "31 XII", "--12-31"),
    ("4", "date-day-monthroman-year", "31.xii.2024", "2024-12-31"),
    ("4", "date-monthroman-year", "IV 2024", "2024-04"),
    ("4", "date-monthname-day-year-en", "December 31st, 2024", "2024-12-31"),
    ("4", "date-monthname-day-en", "Dec 31", "--12-31"),
    ("4", "date-monthname-day-hu", "december 31.", "--12-31"),
    ("4", "date-monthname-day-lt", "gruodžio 31 d.", "--12-31"),
    ("4", "date-year-monthname-en", "2024 March", "2024-03"),
    ("4", "date-year-monthname-hu", "2024. március", "2024-03"),
    ("4", "date-year-monthname-lt", "2024 m. kovas", "2024-03"),
    ("4", "date-year-monthname-lv", "2024. gada marts", "2024-03"),
    ("4", "date-year-monthname-day-hu", "2024. december 31.", "2024-12-31"),
    ("4", "date-year-monthname-day-lt", "2024 m. gruodžio 31 d.", "2024-12-31"),
    ("4", "date-year-day-monthname-lv", "2024. gada 31. decembris", "2024-12-31"),
    ("4", "date-ind-day-monthname-year-hi", "1 चैत्र 1946", "2024-03-21"),
    ("4", "date-jpn-era-year-month-day", "R2.3.31", "2020-03-31"),
    ("4", "date-jpn-era-year-month", "令和6年12月", "2024-12"),
    ("4", "date-day-monthname-year-en", "31 Febtember 2024", None),
    # A later registry
    ("5", "num-dot-decimal-apos", "1'234'567.89", "1234567.89"),
    ("5", "num-comma-decimal-apos", "1\u2019234,5", "1234.5"),
    ("5", "num-unit-decimal-apos", "1'234 CHF 50", "1234.50"),
    ("5", "num-dot-decimal", "1,234.5", "1234.5"),
    # The SEC's registry
    ("sec", "boolballotbox", "\u2612", "true"),
    ("sec", "boolballotbox", "\u2611", "true"),
    ("sec", "boolballotbox", "\u2610", "false"),
    ("sec", "boolballotbox", "x", None),
    ("sec", "yesnoballotbox", "\u2612", "Yes"),
    ("sec", "yesnoballotbox", "\u2610", "No"),
    ("sec", "countrynameen", "United States of America", "US"),
    ("sec", "countrynameen", "the Netherlands", "NL"),
    ("sec", "countrynameen", "Atlantis", None),
    ("sec", "stateprovnameen", "California", "CA"),
    ("sec", "stateprovnameen", "Ontario", "ON"),
    ("sec", "edgarprovcountryen", "Delaware", "DE"),
    ("sec", "edgarprovcountryen", "Ontario", "A6"),
    ("sec", "edgarprovcountryen", "Cayman Islands", "E9"),
    ("sec", "entityfilercategoryen", "Large accelerated filer", "Large Accelerated Filer"),
    ("sec", "entityfilercategoryen", "Non-accelerated filer", "Non-accelerated Filer"),
    ("sec", "exchnameen", "The Nasdaq Stock Market LLC", "NASDAQ"),
    ("sec", "exchnameen", "New York Stock Exchange", "NYSE"),
    ("sec", "duryear", "40", "P40Y"),
    ("sec", "duryear", "2.5", "P2Y6M"),
    ("sec", "duryear", "2.6", "P2Y7M6D"),
    ("sec", "durmonth", "12", "P12M"),
    ("sec", "durmonth", "1.5", "P1M15D"),
    ("sec", "durweek", "3", "P21D"),
    ("sec", "durday", "2.5", "P2DT12H"),
    ("sec", "durhour", "1.5", "PT1H30M"),
    ("sec", "durhour", "one", None),
    ("sec", "durwordsen", "five years", "P5Y"),
    ("sec", "durwordsen", "six-month", "P6M"),
    ("sec", "durwordsen", "two years and six months", "P2Y6M"),
    ("sec", "durwordsen", "a week", "P7D"),
    ("sec", "durwordsen", "one and a half years", None),
    ("sec", "numwordsen", "no", "0"),
    ("sec", "numwordsen", "one", "1"),
    ("sec", "numwordsen", "two", "2"),
    ("sec", "numwordsen", "Twenty-five", "25"),
    ("sec", "numwordsen", "one hundred twenty-three thousand four hundred fifty-six", "123456"),
    ("sec", "numwordsen", "several", None),
    ("sec", "datequarterend", "Q3 2020", "2020-09-30"),
    ("sec", "datequarterend", "first quarter of 2021", "2021-03-31"),
    ("sec", "numinf", "unlimited", "INF"),
    ("sec", "numneginf", "-", "-INF"),
    ("sec", "numnan", "n/a", "NaN"),
]

# The languages of the day and month-name formats of registry 4: (language, a day, month name and year,
# a day and month name, a month name and year, the date).
NAMED_DATES = [
    ("bg", "15 март 2023", "15 март", "март 2023", "2023-03-15"),
    ("cs", "3. května 2022", "3. května", "květen 2022", "2022-05-03"),
    ("cy", "1 Mawrth 2024", "1 Mawrth", "Mawrth 2024", "2024-03-01"),
    ("da", "31. december 2024", "31. dec.", "december 2024", "2024-12-31"),
    ("de", "28. Februar 2023", "28. Feb.", "Februar 2023", "2023-02-28"),
    ("el", "30 Ιουνίου 2021", "30 Ιουνίου", "Ιούνιος 2021", "2021-06-30"),
    ("en", "10th September 2018", "10th Sept", "September 2018", "2018-09-10"),
    ("es", "31 de diciembre de 2024", "31 de diciembre", "diciembre de 2024", "2024-12-31"),
    ("et", "31. detsember 2024", "31. detsember", "detsember 2024", "2024-12-31"),
    ("fi", "31. joulukuuta 2024", "31. joulukuuta", "joulukuu 2024", "2024-12-31"),
    ("fr", "1er juillet 2024", "1er juillet", "juillet 2024", "2024-07-01"),
    ("hr", "31. prosinca 2024.", "31. prosinca", "prosinac 2024.", "2024-12-31"),
    ("it", "31 dicembre 2024", "31 dic", "dicembre 2024", "2024-12-31"),
    ("lv", "31. decembrī 2024", "31. decembrī", "decembris 2024", "2024-12-31"),
    ("nl", "31 mrt 2024", "31 maart", "maart 2024", "2024-03-31"),
    ("no", "31. desember 2024", "31. des.", "desember 2024", "2024-12-31"),
    ("pl", "31 grudnia 2024 r.", "31 grudnia", "grudzień 2024", "2024-12-31"),
    ("pt", "31 de dezembro de 2024", "31 de dezembro", "dezembro de 2024", "2024-12-31"),
    ("ro", "31 decembrie 2024", "31 decembrie", "decembrie 2024", "2024-12-31"),
    ("sk", "31. decembra 2024", "31. decembra", "december 2024", "2024-12-31"),
    ("sl", "31. december 2024", "31. decembra", "december 2024", "2024-12-31"),
    ("sv", "31 december 2024", "31 dec", "december 2024", "2024-12-31"),
    ("hi", "31 दिसंबर 2024", None, "दिसम्बर 2024", "2024-12-31"),
]


def named_date_cases():
    cases = []
    for language, day_month_year, day_month, month_year, value in NAMED_DATES:
        cases.append(("4", "date-day-monthname-year-" + language, day_month_year, value))
        cases.append(("4", "date-monthname-year-" + language, month_year, value[:7]))
        if day_month is not None:
            cases.append(("4", "date-day-monthname-" + language, day_month, "--" + value[5:]))
    return cases


class Formats(unittest.TestCase):
    def test_every_format_gives_the_tagged_value(self):
        for registry, name, text, expected in CASES + named_date_cases():
            with self.subTest(registry=registry, format=name, text=text):
                self.assertIn(name, REGISTRIES[registry], "a format of the registry")
                self.assertEqual(transform(NS[registry], name, text), expected)

    def test_every_format_of_every_registry_has_a_case(self):
        covered = {id(REGISTRIES[r][name]) for r, name, _, expected in CASES + named_date_cases()
                   if expected is not None}
        for registry, formats in REGISTRIES.items():
            for name, parse in formats.items():
                with self.subTest(registry=registry, format=name):
                    self.assertIn(id(parse), covered)

    def test_formats_are_looked_up_in_the_registry_their_namespace_names(self):
        cases = [
            # A format of another registry than the prefix names is not understood.
            (NS["4"], "datelonguk", "31 July 2022", None),
            (NS["1"], "num-dot-decimal", "1", None),
            (NS["2"], "numwordsen", "two", None),
            # A later date of a family reads as the newest registry of that family.
            ("http://www.xbrl.org/inlineXBRL/transformation/2030-01-01", "num-comma-decimal", "1,5", "1.5"),
            ("http://www.sec.gov/inlineXBRL/transformation/2023-01-01", "numwordsen", "three", "3"),
            # An unknown namespace.
            ("http://example.com/transformations", "num-dot-decimal", "1", None),
            # No namespace (an undeclared prefix): by local name.
            (None, "num-dot-decimal", "1,234", "1234"),
            (None, "datelonguk", "31 July 2022", "2022-07-31"),
            (None, "unknown-format", "7", None),
        ]
        for namespace, name, text, expected in cases:
            with self.subTest(namespace=namespace, format=name):
                self.assertEqual(transform(namespace, name, text), expected)
        self.assertEqual(transforms.split_format("{%s}datelonguk" % NS["1"]), (NS["1"], "datelonguk"))
        self.assertEqual(transforms.split_format("ixt:datelonguk"), (None, "datelonguk"))

    def test_long_or_odd_texts_give_no_value_quickly(self):
        for name in ("num-dot-decimal", "num-unit-decimal", "date-day-monthname-year-en", "date-day-month-year"):
            for text in ("1" * 100000, "1 " * 50000, "a1" * 50000, "\u0301" * 1000):
                with self.subTest(format=name, length=len(text)):
                    self.assertIsNone(transform(NS["4"], name, text))


class Scaling(unittest.TestCase):
    def test_scale_and_sign_are_exact(self):
        cases = [
            ("1234", "3", None, "1234000"),
            ("1.5", "6", None, "1500000"),
            ("12", "-2", None, "0.12"),
            ("0.1", "1", "-", "-1"),
            ("0", "0", "-", "0"),
            ("144097", "0", "-", "-144097"),
            ("8.4", "9", None, "8400000000"),
            ("123456789012345678901234567890", "2", None, "12345678901234567890123456789000"),
            ("INF", "3", "-", "-INF"),
            ("NaN", "0", "-", "NaN"),
            ("abc", "0", None, None),
            ("1", "x", None, None),
            ("1", "100000", None, None),
        ]
        for number, scale, sign, expected in cases:
            with self.subTest(number=number, scale=scale, sign=sign):
                self.assertEqual(scaled(number, scale, sign), expected)


if __name__ == "__main__":
    unittest.main()

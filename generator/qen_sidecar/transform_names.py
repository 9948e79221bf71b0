"""The names the transformation formats read: month names by language, the months of the Indian
national (Saka) calendar, Japanese eras, and the country, state, province and exchange names of the SEC's
registry.

Names are compared folded (`fold`): compatibility-normalised, without the accents of Latin, Greek and
Cyrillic letters, case-folded. Every form of a month that a report may write is listed (nominative and
genitive, with and without accents where both are usual); abbreviations are read by `month_of`.
"""

import unicodedata


def fold(text):
    """The text as names are compared: NFKC, Latin/Greek/Cyrillic accents removed, case-folded."""
    decomposed = unicodedata.normalize("NFD", unicodedata.normalize("NFKC", text))
    kept = "".join(c for c in decomposed if not "\u0300" <= c <= "\u036f")
    return unicodedata.normalize("NFC", kept).casefold()


# Month names, January first; each entry lists the forms of one month.
_MONTHS = {
    "bg": ["януари", "февруари", "март", "април", "май", "юни", "юли", "август", "септември", "октомври", "ноември",
           "декември"],
    "cs": ["leden ledna", "únor února", "březen března", "duben dubna", "květen května", "červen června",
           "červenec července", "srpen srpna", "září", "říjen října", "listopad listopadu", "prosinec prosince"],
    "cy": ["ionawr", "chwefror", "mawrth", "ebrill", "mai", "mehefin", "gorffennaf", "awst", "medi", "hydref",
           "tachwedd", "rhagfyr"],
    "da": ["januar", "februar", "marts", "april", "maj", "juni", "juli", "august", "september", "oktober",
           "november", "december"],
    "de": ["januar jänner", "februar feber", "märz maerz", "april", "mai", "juni", "juli", "august", "september",
           "oktober", "november", "dezember"],
    "el": ["ιανουάριος ιανουαρίου", "φεβρουάριος φεβρουαρίου", "μάρτιος μαρτίου", "απρίλιος απριλίου",
           "μάιος μαΐου μαΐου", "ιούνιος ιουνίου", "ιούλιος ιουλίου", "αύγουστος αυγούστου",
           "σεπτέμβριος σεπτεμβρίου", "οκτώβριος οκτωβρίου", "νοέμβριος νοεμβρίου", "δεκέμβριος δεκεμβρίου"],
    "en": ["january", "february", "march", "april", "may", "june", "july", "august", "september sept", "october",
           "november", "december"],
    "es": ["enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre setiembre",
           "octubre", "noviembre", "diciembre"],
    "et": ["jaanuar", "veebruar", "märts", "aprill", "mai", "juuni", "juuli", "august", "september", "oktoober",
           "november", "detsember"],
    "fi": ["tammikuu tammikuuta", "helmikuu helmikuuta", "maaliskuu maaliskuuta", "huhtikuu huhtikuuta",
           "toukokuu toukokuuta", "kesäkuu kesäkuuta", "heinäkuu heinäkuuta", "elokuu elokuuta", "syyskuu syyskuuta",
           "lokakuu lokakuuta", "marraskuu marraskuuta", "joulukuu joulukuuta"],
    "fr": ["janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre", "octobre",
           "novembre", "décembre"],
    "hi": ["जनवरी", "फ़रवरी फरवरी", "मार्च", "अप्रैल", "मई", "जून", "जुलाई", "अगस्त", "सितंबर सितम्बर",
           "अक्टूबर अक्तूबर", "नवंबर नवम्बर", "दिसंबर दिसम्बर"],
    "hr": ["siječanj siječnja", "veljača veljače", "ožujak ožujka", "travanj travnja", "svibanj svibnja",
           "lipanj lipnja", "srpanj srpnja", "kolovoz kolovoza", "rujan rujna", "listopad listopada",
           "studeni studenoga studenog", "prosinac prosinca"],
    "hu": ["január", "február", "március", "április", "május", "június", "július", "augusztus", "szeptember",
           "október", "november", "december"],
    "it": ["gennaio", "febbraio", "marzo", "aprile", "maggio", "giugno", "luglio", "agosto", "settembre", "ottobre",
           "novembre", "dicembre"],
    "lt": ["sausis sausio", "vasaris vasario", "kovas kovo", "balandis balandžio", "gegužė gegužės",
           "birželis birželio", "liepa liepos", "rugpjūtis rugpjūčio", "rugsėjis rugsėjo", "spalis spalio",
           "lapkritis lapkričio", "gruodis gruodžio"],
    "lv": ["janvāris janvārī janvāra", "februāris februārī februāra", "marts martā marta", "aprīlis aprīlī aprīļa",
           "maijs maijā maija", "jūnijs jūnijā jūnija", "jūlijs jūlijā jūlija", "augusts augustā augusta",
           "septembris septembrī septembra", "oktobris oktobrī oktobra", "novembris novembrī novembra",
           "decembris decembrī decembra"],
    "nl": ["januari", "februari", "maart mrt", "april", "mei", "juni", "juli", "augustus", "september sept",
           "oktober", "november", "december"],
    "no": ["januar", "februar", "mars", "april", "mai", "juni", "juli", "august", "september", "oktober",
           "november", "desember"],
    "pl": ["styczeń stycznia", "luty lutego", "marzec marca", "kwiecień kwietnia", "maj maja", "czerwiec czerwca",
           "lipiec lipca", "sierpień sierpnia", "wrzesień września", "październik października",
           "listopad listopada", "grudzień grudnia"],
    "pt": ["janeiro", "fevereiro", "março", "abril", "maio", "junho", "julho", "agosto", "setembro", "outubro",
           "novembro", "dezembro"],
    "ro": ["ianuarie", "februarie", "martie", "aprilie", "mai", "iunie", "iulie", "august", "septembrie",
           "octombrie", "noiembrie", "decembrie"],
    "sk": ["január januára", "február februára", "marec marca", "apríl apríla", "máj mája", "jún júna", "júl júla",
           "august augusta", "september septembra", "október októbra", "november novembra", "december decembra"],
    "sl": ["januar januarja", "februar februarja", "marec marca", "april aprila", "maj maja", "junij junija",
           "julij julija", "avgust avgusta", "september septembra", "oktober oktobra", "november novembra",
           "december decembra"],
    "sv": ["januari", "februari", "mars", "april", "maj", "juni", "juli", "augusti", "september", "oktober",
           "november", "december"],
}

_FOLDED = {
    language: [[fold(form) for form in forms.split()] for forms in months] for language, months in _MONTHS.items()
}


def month_of(token, language):
    """The month (1 to 12) a name or abbreviation stands for in the language, or None. An abbreviation is
    the start of one month's form, at least three letters long, that starts no other month's form."""
    months = _FOLDED.get(language)
    if months is None:
        return None
    name = fold(token).rstrip(".")
    if not name:
        return None
    for number, forms in enumerate(months, start=1):
        if name in forms:
            return number
    if len(name) < 3:
        return None
    found = {number for number, forms in enumerate(months, start=1) if any(f.startswith(name) for f in forms)}
    return found.pop() if len(found) == 1 else None


ROMAN_MONTHS = {fold(r): n for n, r in enumerate(
    ["i", "ii", "iii", "iv", "v", "vi", "vii", "viii", "ix", "x", "xi", "xii"], start=1)}

# The months of the Indian national calendar, Chaitra first, in Latin transliterations and Devanagari.
SAKA_MONTHS = {}
for _number, _forms in enumerate(
    [
        "chaitra caitra chaitr चैत्र",
        "vaishakha vaisakha vaishakh baisakh vaishaakh वैशाख",
        "jyaishtha jyeshtha jyaistha jyestha jyeshth ज्येष्ठ",
        "ashadha asadha ashadh aashaadh आषाढ़ आषाढ",
        "shravana sravana shravan shraavan श्रावण",
        "bhadra bhadrapada bhaadra bhadrapad भाद्र भाद्रपद",
        "ashvin ashwin asvina ashvina aashvin आश्विन",
        "kartika kartik kaartik कार्तिक",
        "agrahayana agrahayan margashirsha margashirsh अग्रहायण मार्गशीर्ष",
        "pausha pausa paush पौष",
        "magha magh maagh माघ",
        "phalguna phalgun phaalgun फाल्गुन",
    ],
    start=1,
):
    for _form in _forms.split():
        SAKA_MONTHS[fold(_form)] = _number

# Japanese eras: the Gregorian year of each era's first year, by its name and its Latin initial.
JAPANESE_ERAS = {"明治": 1868, "大正": 1912, "昭和": 1926, "平成": 1989, "令和": 2019,
                 "m": 1868, "t": 1912, "s": 1926, "h": 1989, "r": 2019}


def _table(lines):
    table = {}
    for line in lines.strip().splitlines():
        if not line.strip():
            continue
        code, names = line.split(":", 1)
        for name in names.split(";"):
            table[name_key(name)] = code.strip()
    return table


def name_key(text):
    """A name as the lookup tables compare it: folded, without a leading "the", punctuation dropped and
    white space collapsed ("The U.S.A." and "usa" are one key)."""
    text = fold(text).replace("&", " and ")
    text = "".join(c if c.isalnum() else (" " if c in " -/,()" or c.isspace() else "") for c in text)
    words = text.split()
    if words and words[0] == "the":
        words = words[1:]
    return " ".join(words)


# ISO 3166-1 alpha-2 codes by English country name (with the usual other names).
COUNTRIES = _table("""
AF: Afghanistan
AX: Aland Islands; Åland Islands
AL: Albania
DZ: Algeria
AS: American Samoa
AD: Andorra
AO: Angola
AI: Anguilla
AQ: Antarctica
AG: Antigua and Barbuda
AR: Argentina
AM: Armenia
AW: Aruba
AU: Australia
AT: Austria
AZ: Azerbaijan
BS: Bahamas
BH: Bahrain
BD: Bangladesh
BB: Barbados
BY: Belarus
BE: Belgium
BZ: Belize
BJ: Benin
BM: Bermuda
BT: Bhutan
BO: Bolivia; Bolivia, Plurinational State of
BQ: Bonaire, Sint Eustatius and Saba
BA: Bosnia and Herzegovina
BW: Botswana
BV: Bouvet Island
BR: Brazil
IO: British Indian Ocean Territory
BN: Brunei Darussalam; Brunei
BG: Bulgaria
BF: Burkina Faso
BI: Burundi
CV: Cabo Verde; Cape Verde
KH: Cambodia
CM: Cameroon
CA: Canada
KY: Cayman Islands
CF: Central African Republic
TD: Chad
CL: Chile
CN: China; People's Republic of China
CX: Christmas Island
CC: Cocos (Keeling) Islands; Cocos Islands
CO: Colombia
KM: Comoros
CG: Congo; Republic of the Congo
CD: Congo, Democratic Republic of the; Democratic Republic of the Congo
CK: Cook Islands
CR: Costa Rica
CI: Côte d'Ivoire; Cote d'Ivoire; Ivory Coast
HR: Croatia
CU: Cuba
CW: Curaçao; Curacao
CY: Cyprus
CZ: Czechia; Czech Republic
DK: Denmark
DJ: Djibouti
DM: Dominica
DO: Dominican Republic
EC: Ecuador
EG: Egypt
SV: El Salvador
GQ: Equatorial Guinea
ER: Eritrea
EE: Estonia
SZ: Eswatini; Swaziland
ET: Ethiopia
FK: Falkland Islands; Falkland Islands (Malvinas)
FO: Faroe Islands
FJ: Fiji
FI: Finland
FR: France
GF: French Guiana
PF: French Polynesia
TF: French Southern Territories
GA: Gabon
GM: Gambia
GE: Georgia
DE: Germany
GH: Ghana
GI: Gibraltar
GR: Greece
GL: Greenland
GD: Grenada
GP: Guadeloupe
GU: Guam
GT: Guatemala
GG: Guernsey
GN: Guinea
GW: Guinea-Bissau
GY: Guyana
HT: Haiti
HM: Heard Island and McDonald Islands
VA: Holy See; Vatican City
HN: Honduras
HK: Hong Kong
HU: Hungary
IS: Iceland
IN: India
ID: Indonesia
IR: Iran; Iran, Islamic Republic of
IQ: Iraq
IE: Ireland; Republic of Ireland
IM: Isle of Man
IL: Israel
IT: Italy
JM: Jamaica
JP: Japan
JE: Jersey
JO: Jordan
KZ: Kazakhstan
KE: Kenya
KI: Kiribati
KP: Korea, Democratic People's Republic of; North Korea
KR: Korea, Republic of; South Korea; Republic of Korea; Korea
KW: Kuwait
KG: Kyrgyzstan
LA: Lao People's Democratic Republic; Laos
LV: Latvia
LB: Lebanon
LS: Lesotho
LR: Liberia
LY: Libya
LI: Liechtenstein
LT: Lithuania
LU: Luxembourg
MO: Macao; Macau
MG: Madagascar
MW: Malawi
MY: Malaysia
MV: Maldives
ML: Mali
MT: Malta
MH: Marshall Islands
MQ: Martinique
MR: Mauritania
MU: Mauritius
YT: Mayotte
MX: Mexico
FM: Micronesia; Micronesia, Federated States of
MD: Moldova; Moldova, Republic of
MC: Monaco
MN: Mongolia
ME: Montenegro
MS: Montserrat
MA: Morocco
MZ: Mozambique
MM: Myanmar; Burma
NA: Namibia
NR: Nauru
NP: Nepal
NL: Netherlands; The Netherlands; Holland
NC: New Caledonia
NZ: New Zealand
NI: Nicaragua
NE: Niger
NG: Nigeria
NU: Niue
NF: Norfolk Island
MK: North Macedonia; Macedonia
MP: Northern Mariana Islands
NO: Norway
OM: Oman
PK: Pakistan
PW: Palau
PS: Palestine; Palestine, State of
PA: Panama
PG: Papua New Guinea
PY: Paraguay
PE: Peru
PH: Philippines
PN: Pitcairn
PL: Poland
PT: Portugal
PR: Puerto Rico
QA: Qatar
RE: Réunion; Reunion
RO: Romania
RU: Russian Federation; Russia
RW: Rwanda
BL: Saint Barthélemy; Saint Barthelemy
SH: Saint Helena, Ascension and Tristan da Cunha; Saint Helena
KN: Saint Kitts and Nevis
LC: Saint Lucia
MF: Saint Martin (French part); Saint Martin
PM: Saint Pierre and Miquelon
VC: Saint Vincent and the Grenadines
WS: Samoa
SM: San Marino
ST: Sao Tome and Principe; São Tomé and Príncipe
SA: Saudi Arabia
SN: Senegal
RS: Serbia
SC: Seychelles
SL: Sierra Leone
SG: Singapore
SX: Sint Maarten (Dutch part); Sint Maarten
SK: Slovakia
SI: Slovenia
SB: Solomon Islands
SO: Somalia
ZA: South Africa
GS: South Georgia and the South Sandwich Islands
SS: South Sudan
ES: Spain
LK: Sri Lanka
SD: Sudan
SR: Suriname
SJ: Svalbard and Jan Mayen
SE: Sweden
CH: Switzerland
SY: Syrian Arab Republic; Syria
TW: Taiwan; Taiwan, Province of China
TJ: Tajikistan
TZ: Tanzania; Tanzania, United Republic of
TH: Thailand
TL: Timor-Leste; East Timor
TG: Togo
TK: Tokelau
TO: Tonga
TT: Trinidad and Tobago
TN: Tunisia
TR: Türkiye; Turkey
TM: Turkmenistan
TC: Turks and Caicos Islands
TV: Tuvalu
UG: Uganda
UA: Ukraine
AE: United Arab Emirates
GB: United Kingdom; United Kingdom of Great Britain and Northern Ireland; Great Britain; UK; U.K.
US: United States; United States of America; USA; U.S.A.; U.S.; US
UM: United States Minor Outlying Islands
UY: Uruguay
UZ: Uzbekistan
VU: Vanuatu
VE: Venezuela; Venezuela, Bolivarian Republic of
VN: Viet Nam; Vietnam
VG: Virgin Islands, British; British Virgin Islands
VI: Virgin Islands, U.S.; United States Virgin Islands; US Virgin Islands
WF: Wallis and Futuna
EH: Western Sahara
YE: Yemen
ZM: Zambia
ZW: Zimbabwe
""")

# Two-letter codes of the states, district and territories of the United States and of the provinces and
# territories of Canada.
_US_STATES = """
AL: Alabama
AK: Alaska
AZ: Arizona
AR: Arkansas
CA: California
CO: Colorado
CT: Connecticut
DE: Delaware
DC: District of Columbia; Washington, D.C.; Washington DC
FL: Florida
GA: Georgia
HI: Hawaii
ID: Idaho
IL: Illinois
IN: Indiana
IA: Iowa
KS: Kansas
KY: Kentucky
LA: Louisiana
ME: Maine
MD: Maryland
MA: Massachusetts
MI: Michigan
MN: Minnesota
MS: Mississippi
MO: Missouri
MT: Montana
NE: Nebraska
NV: Nevada
NH: New Hampshire
NJ: New Jersey
NM: New Mexico
NY: New York
NC: North Carolina
ND: North Dakota
OH: Ohio
OK: Oklahoma
OR: Oregon
PA: Pennsylvania
RI: Rhode Island
SC: South Carolina
SD: South Dakota
TN: Tennessee
TX: Texas
UT: Utah
VT: Vermont
VA: Virginia
WA: Washington
WV: West Virginia
WI: Wisconsin
WY: Wyoming
AS: American Samoa
GU: Guam
MP: Northern Mariana Islands
PR: Puerto Rico
VI: Virgin Islands; U.S. Virgin Islands; United States Virgin Islands
"""

STATES_AND_PROVINCES = _table(_US_STATES + """
AB: Alberta
BC: British Columbia
MB: Manitoba
NB: New Brunswick
NL: Newfoundland and Labrador; Newfoundland
NS: Nova Scotia
NT: Northwest Territories
NU: Nunavut
ON: Ontario
PE: Prince Edward Island
QC: Quebec; Québec
SK: Saskatchewan
YT: Yukon; Yukon Territory
""")

# EDGAR's state and country codes: the states of the United States by their two letters, the Canadian
# provinces and the countries by EDGAR's own codes. Only codes known for certain are listed; any other
# name is not understood, so that no wrong code is ever shown.
EDGAR_LOCATIONS = _table(_US_STATES + """
A0: Alberta
A1: British Columbia
A2: Manitoba
A3: New Brunswick
A4: Newfoundland; Newfoundland and Labrador
A5: Nova Scotia
A6: Ontario
A7: Prince Edward Island
A8: Quebec; Québec
A9: Saskatchewan
B0: Yukon
Z4: Canada; Canada (Federal Level)
X0: United Kingdom; Great Britain
E9: Cayman Islands
D0: Bermuda
L2: Ireland
L3: Israel
D8: Virgin Islands, British; British Virgin Islands
F4: China
K3: Hong Kong
M0: Japan
2M: Germany
I0: France
V8: Switzerland
P7: Netherlands
N4: Luxembourg
C3: Australia
K7: India
U0: Singapore
O5: Mexico
""")

ENTITY_FILER_CATEGORIES = {
    name_key(n): n
    for n in ("Large Accelerated Filer", "Accelerated Filer", "Non-accelerated Filer", "Smaller Reporting Company",
              "Smaller Reporting Accelerated Filer")
}

# EDGAR's exchange codes by the names filings give the exchanges.
EXCHANGES = _table("""
NYSE: New York Stock Exchange; New York Stock Exchange LLC; NYSE; The New York Stock Exchange
NYSEAMER: NYSE American; NYSE American LLC; NYSE MKT; NYSE MKT LLC
NYSEArca: NYSE Arca; NYSE Arca, Inc.
NYSENAT: NYSE National; NYSE National, Inc.
NASDAQ: Nasdaq Stock Market; The Nasdaq Stock Market LLC; Nasdaq Stock Market LLC; NASDAQ; Nasdaq Global Select Market; The Nasdaq Global Select Market; Nasdaq Global Market; The Nasdaq Global Market; Nasdaq Capital Market; The Nasdaq Capital Market
BX: Nasdaq BX; Nasdaq BX, Inc.
PHLX: Nasdaq PHLX; Nasdaq PHLX LLC
CBOE: Cboe Exchange; Cboe Exchange, Inc.; Chicago Board Options Exchange
CboeBYX: Cboe BYX Exchange; Cboe BYX Exchange, Inc.
CboeBZX: Cboe BZX Exchange; Cboe BZX Exchange, Inc.
CboeEDGA: Cboe EDGA Exchange; Cboe EDGA Exchange, Inc.
CboeEDGX: Cboe EDGX Exchange; Cboe EDGX Exchange, Inc.
CHX: Chicago Stock Exchange; Chicago Stock Exchange, Inc.
IEX: Investors Exchange; Investors Exchange LLC
LTSE: Long-Term Stock Exchange; Long-Term Stock Exchange, Inc.
MEMX: MEMX; MEMX LLC; Members Exchange
""")

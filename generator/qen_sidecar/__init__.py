"""qen's viewer generator: reads an inline XBRL report (a report package or a single document) with the
taxonomy packages it is given and writes an interactive viewer for it. Driven over JSON-RPC on standard
input and output by the application; see __main__."""

VERSION = "0.1.0"

// The program "dorla-report-viewer": the desktop viewer of Inline XBRL reports, with the compiled-in
// release origin and the system's resolver and certificate authorities. Its resources (the bundled
// generator, the viewer branding, the notices file) lie beside it.

#include "desktop/app/run.h"

int main(int argc, char** argv) { return qen::desktop::main_entry(argc, argv); }

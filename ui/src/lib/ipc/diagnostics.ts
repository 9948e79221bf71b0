// Interface diagnostics: one console line, a fixed lower-case English phrase and the error. The user
// never sees these; they see catalogue texts.
export function diagnose(phrase: string, error?: unknown): void {
  if (error === undefined) console.error(phrase);
  else console.error(`${phrase}:`, error);
}

// Prints node's own (ICU) view of the case data of every scalar value, for
// case_crosscheck_test: a first line "# unicode VERSION", then one line
// "CP LOWER FLAGS" (hex; LOWER a comma-separated list; FLAGS "c" for Cased and
// "i" for Case_Ignorable) for each code point that lowercases to something
// else or has a flag. With arguments (comma-separated hex code point lists),
// prints instead the lowercase of each such string, as its code points.
const hex = (s) => Array.from(s, (ch) => ch.codePointAt(0).toString(16).toUpperCase()).join(',');
const out = [];
const args = process.argv.slice(2);
if (args.length > 0) {
  for (const a of args) out.push(hex(String.fromCodePoint(...a.split(',').map((h) => parseInt(h, 16))).toLowerCase()));
} else {
  out.push(`# unicode ${process.versions.unicode}`);
  const cased = /^\p{Cased}$/u;
  const ignorable = /^\p{Case_Ignorable}$/u;
  for (let cp = 0; cp <= 0x10ffff; cp++) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    const s = String.fromCodePoint(cp);
    const lower = s.toLowerCase();
    const flags = (cased.test(s) ? 'c' : '') + (ignorable.test(s) ? 'i' : '');
    if (lower !== s || flags !== '') out.push(`${cp.toString(16).toUpperCase()} ${hex(lower)} ${flags}`);
  }
}
process.stdout.write(out.join('\n') + '\n');

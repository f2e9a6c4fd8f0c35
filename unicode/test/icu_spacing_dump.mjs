// Prints node's own (ICU) view of the word spacing classes of every scalar
// value, for spacing_crosscheck_test: a first line "# unicode VERSION", then
// one line "CP CLASS" (hex) for each code point whose class is not 0, each
// flag derived as unicode/gen/generate_spacing_tables.mjs derives it from
// the package, but here from node's regular expression properties and its
// grapheme segmentation (ICU's rules, whose classes regular expressions do
// not name):
//   UNSPACED    \p{Script=X} for a script X written without spaces, or
//               Common or Inherited with every \p{Script_Extensions} one of them;
//   ATTACHES    \p{M}, or one grapheme with the "a" before it (Extend,
//               SpacingMark and ZWJ are exactly what glues to a letter), or
//               U+2060;
//   JOINS_NEXT  \p{Join_Control}, or one grapheme with the "a" after it
//               (Prepend), or one grapheme between two KA (a conjunct linker),
//               or U+2060;
//   SPACE       \p{White_Space}.
// With --assigned, prints instead the code points that node's Unicode
// assigns, as ranges "FIRST LAST" (hex).
const UNSPACED_SCRIPTS = [
  'Han', 'Hiragana', 'Katakana', 'Bopomofo', 'Yi', 'Tangut', 'Nushu', 'Khitan_Small_Script',
  'Thai', 'Lao', 'Khmer', 'Myanmar', 'Tai_Tham', 'New_Tai_Lue', 'Tai_Le', 'Ahom', 'Tibetan',
  'Javanese', 'Balinese', 'Buginese', 'Makasar', 'Batak', 'Kawi',
];
// Every other script of Unicode 17.0.0 (and Common, Inherited and Unknown): the
// extensions of a Common or Inherited character must name none of them. The
// list is checked below to cover every assigned code point.
const OTHER_SCRIPTS = [
  'Adlam', 'Anatolian_Hieroglyphs', 'Arabic', 'Armenian', 'Avestan', 'Bamum', 'Bassa_Vah', 'Bengali',
  'Beria_Erfe', 'Bhaiksuki', 'Brahmi', 'Braille', 'Buhid', 'Canadian_Aboriginal', 'Carian',
  'Caucasian_Albanian', 'Chakma', 'Cham', 'Cherokee', 'Chorasmian', 'Common', 'Coptic', 'Cuneiform',
  'Cypriot', 'Cypro_Minoan', 'Cyrillic', 'Deseret', 'Devanagari', 'Dives_Akuru', 'Dogra', 'Duployan',
  'Egyptian_Hieroglyphs', 'Elbasan', 'Elymaic', 'Ethiopic', 'Garay', 'Georgian', 'Glagolitic', 'Gothic',
  'Grantha', 'Greek', 'Gujarati', 'Gunjala_Gondi', 'Gurmukhi', 'Gurung_Khema', 'Hangul',
  'Hanifi_Rohingya', 'Hanunoo', 'Hatran', 'Hebrew', 'Imperial_Aramaic', 'Inherited',
  'Inscriptional_Pahlavi', 'Inscriptional_Parthian', 'Kaithi', 'Kannada', 'Kayah_Li', 'Kharoshthi',
  'Khojki', 'Khudawadi', 'Kirat_Rai', 'Latin', 'Lepcha', 'Limbu', 'Linear_A', 'Linear_B', 'Lisu',
  'Lycian', 'Lydian', 'Mahajani', 'Malayalam', 'Mandaic', 'Manichaean', 'Marchen', 'Masaram_Gondi',
  'Medefaidrin', 'Meetei_Mayek', 'Mende_Kikakui', 'Meroitic_Cursive', 'Meroitic_Hieroglyphs', 'Miao',
  'Modi', 'Mongolian', 'Mro', 'Multani', 'Nabataean', 'Nag_Mundari', 'Nandinagari', 'Newa', 'Nko',
  'Nyiakeng_Puachue_Hmong', 'Ogham', 'Ol_Chiki', 'Ol_Onal', 'Old_Hungarian', 'Old_Italic',
  'Old_North_Arabian', 'Old_Permic', 'Old_Persian', 'Old_Sogdian', 'Old_South_Arabian', 'Old_Turkic',
  'Old_Uyghur', 'Oriya', 'Osage', 'Osmanya', 'Pahawh_Hmong', 'Palmyrene', 'Pau_Cin_Hau', 'Phags_Pa',
  'Phoenician', 'Psalter_Pahlavi', 'Rejang', 'Runic', 'Samaritan', 'Saurashtra', 'Sharada', 'Shavian',
  'Siddham', 'Sidetic', 'SignWriting', 'Sinhala', 'Sogdian', 'Sora_Sompeng', 'Soyombo', 'Sundanese',
  'Sunuwar', 'Syloti_Nagri', 'Syriac', 'Tagalog', 'Tagbanwa', 'Tai_Viet', 'Tai_Yo', 'Takri', 'Tamil',
  'Tangsa', 'Telugu', 'Thaana', 'Tifinagh', 'Tirhuta', 'Todhri', 'Tolong_Siki', 'Toto', 'Tulu_Tigalari',
  'Ugaritic', 'Unknown', 'Vai', 'Vithkuqi', 'Wancho', 'Warang_Citi', 'Yezidi', 'Zanabazar_Square',
];
const UNSPACED = 1, ATTACHES = 2, JOINS_NEXT = 4, SPACE = 8;
const MAX = 0x10ffff;
const isSurrogate = (cp) => cp >= 0xd800 && cp <= 0xdfff;

// Every scalar value in order, and where each begins in the string.
const all = [];
for (let cp = 0; cp <= MAX; cp++) if (!isSurrogate(cp)) all.push(String.fromCodePoint(cp));
const text = all.join('');

// The code points that a property expression matches, as a bit per code point.
function matching(expression) {
  let re;
  try {
    re = new RegExp(`${expression}+`, 'gu');
  } catch (e) {
    process.stderr.write(`icu_spacing_dump: node does not know ${expression}: ${e.message}\n`);
    process.exit(1);
  }
  const bits = new Uint8Array(MAX + 1);
  for (const m of text.matchAll(re)) for (const ch of m[0]) bits[ch.codePointAt(0)] = 1;
  return bits;
}

const out = [];
if (process.argv[2] === '--assigned') {
  const assigned = matching('\\p{Assigned}');
  for (let cp = 0; cp <= MAX; cp++) {
    if (assigned[cp] && !assigned[cp - 1]) {
      let last = cp;
      while (last < MAX && assigned[last + 1]) last++;
      out.push(`${cp.toString(16).toUpperCase()} ${last.toString(16).toUpperCase()}`);
    }
  }
  process.stdout.write(out.join('\n') + '\n');
  process.exit(0);
}

// Which code points make `pattern(ch)` one grapheme.
const segmenter = new Intl.Segmenter('en', {granularity: 'grapheme'});
function glued(pattern) {
  const bits = new Uint8Array(MAX + 1);
  for (const ch of all) {
    let graphemes = 0;
    for (const _ of segmenter.segment(pattern(ch))) if (++graphemes > 1) break;
    if (graphemes === 1) bits[ch.codePointAt(0)] = 1;
  }
  return bits;
}

// The script list covers every assigned code point exactly once.
const assigned = matching('\\p{Assigned}');
const seen = new Uint8Array(MAX + 1);
for (const s of [...UNSPACED_SCRIPTS, ...OTHER_SCRIPTS]) {
  const bits = matching(`\\p{Script=${s}}`);
  for (let cp = 0; cp <= MAX; cp++) seen[cp] += bits[cp];
}
for (let cp = 0; cp <= MAX; cp++) {
  if (assigned[cp] && seen[cp] !== 1) {
    process.stderr.write(`icu_spacing_dump: U+${cp.toString(16).toUpperCase()} is in ${seen[cp]} of the listed scripts\n`);
    process.exit(1);
  }
}

const own = new Uint8Array(MAX + 1);
const extendsUnspaced = new Uint8Array(MAX + 1);
for (const s of UNSPACED_SCRIPTS) {
  const sc = matching(`\\p{Script=${s}}`);
  const scx = matching(`\\p{Script_Extensions=${s}}`);
  for (let cp = 0; cp <= MAX; cp++) {
    own[cp] |= sc[cp];
    extendsUnspaced[cp] |= scx[cp];
  }
}
const extendsSpaced = new Uint8Array(MAX + 1);
for (const s of OTHER_SCRIPTS) {
  if (s === 'Common' || s === 'Inherited') continue;
  const scx = matching(`\\p{Script_Extensions=${s}}`);
  for (let cp = 0; cp <= MAX; cp++) extendsSpaced[cp] |= scx[cp];
}
const inherits = matching('[\\p{Script=Common}\\p{Script=Inherited}]');
const mark = matching('\\p{M}');
const joinControl = matching('\\p{Join_Control}');
const white = matching('\\p{White_Space}');
const afterLetter = glued((ch) => 'a' + ch);
const beforeLetter = glued((ch) => ch + 'a');
const betweenKa = glued((ch) => '\u0915' + ch + '\u0915');

out.push(`# unicode ${process.versions.unicode}`);
for (let cp = 0; cp <= MAX; cp++) {
  if (isSurrogate(cp)) continue;
  let v = 0;
  if (own[cp] || (inherits[cp] && extendsUnspaced[cp] && !extendsSpaced[cp])) v = UNSPACED;
  if (mark[cp] || afterLetter[cp] || cp === 0x2060) v = ATTACHES;
  if (joinControl[cp] || beforeLetter[cp] || betweenKa[cp] || cp === 0x2060) v |= JOINS_NEXT;
  if (white[cp]) v = SPACE;
  if (v !== 0) out.push(`${cp.toString(16).toUpperCase()} ${v.toString(16)}`);
}
process.stdout.write(out.join('\n') + '\n');

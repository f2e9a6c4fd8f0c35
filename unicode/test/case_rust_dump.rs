// Prints the Rust standard library's view of the case data of every scalar
// value, for case_crosscheck_test: a first line "# unicode VERSION", then one
// line "CP LOWER FLAGS" (hex; LOWER a comma-separated list) for each code point
// that lowercases to something else or has a flag.
//
// The standard library exposes Cased and Case_Ignorable only through the
// Final_Sigma rule of str::to_lowercase, so FLAGS comes from three probes with
// a capital sigma next to the code point c:
//   "cΣ"  final exactly when c is Cased and not Case_Ignorable;
//   "AcΣ" final exactly when c is Case_Ignorable or Cased;
//   "AΣc" final exactly when c is Case_Ignorable or not Cased.
// FLAGS is "i" for Case_Ignorable, "c" for Cased and not Case_Ignorable (the
// rule never looks at Cased of a Case_Ignorable code point), and "!" for an
// answer that no pair of properties explains.
//
// With arguments (comma-separated hex code point lists), prints instead
// str::to_lowercase of each such string, as its code points.
use std::io::Write;

fn hex(s: impl Iterator<Item = char>) -> String {
    s.map(|c| format!("{:X}", c as u32)).collect::<Vec<_>>().join(",")
}

fn main() {
    let args: Vec<String> = std::env::args().skip(1).collect();
    let stdout = std::io::stdout();
    let mut w = std::io::BufWriter::new(stdout.lock());
    if !args.is_empty() {
        for a in &args {
            let s: String = a
                .split(',')
                .map(|h| char::from_u32(u32::from_str_radix(h, 16).expect("hex")).expect("scalar value"))
                .collect();
            writeln!(w, "{}", hex(s.to_lowercase().chars())).unwrap();
        }
        return;
    }
    let (major, minor, update) = char::UNICODE_VERSION;
    writeln!(w, "# unicode {major}.{minor}.{update}").unwrap();
    const FINAL: char = '\u{03C2}';
    for c in (0..=0x10FFFFu32).filter_map(char::from_u32) {
        let lower: Vec<char> = c.to_lowercase().collect();
        let before = format!("{c}Σ").to_lowercase().chars().last() == Some(FINAL);
        let after_cased = format!("A{c}Σ").to_lowercase().chars().last() == Some(FINAL);
        let followed = format!("AΣ{c}").to_lowercase().chars().nth(1) == Some(FINAL);
        let flags = match (before, after_cased, followed) {
            (false, true, true) => "i",
            (true, true, false) => "c",
            (false, false, true) => "",
            _ => "!",
        };
        if lower != [c] || !flags.is_empty() {
            writeln!(w, "{:X} {} {}", c as u32, hex(lower.into_iter()), flags).unwrap();
        }
    }
}

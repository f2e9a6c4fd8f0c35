// The generators refuse data that breaks what the lookup code assumes: each
// case alters modules of a copy of the package and expects exit status 1,
// its message, and no output file.
//
// Usage: node generator_checks.mjs PACKAGE_DIR GENERATOR WORK_DIR CASES
// CASES is a module (case_generator_cases.mjs, spacing_generator_cases.mjs)
// exporting `copied` (the package's members the generator reads), `outputs`
// (the files it writes) and `cases`: {what, expect} with `json` (a change
// to package.json), `add` (a module to add, empty) or `edits` ({module,
// edit}: code run on `m`, a copy of the module's value), or `module` and
// `edit` for a single edit.
import { cpSync, existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { execFile } from 'node:child_process';
import { availableParallelism } from 'node:os';
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const [packageDir, generator, work, casesModule] = process.argv.slice(2);
const { copied, outputs, cases } = await import(pathToFileURL(resolve(casesModule)).href);

function generate(dir, outs) {
  return new Promise((done) => {
    execFile(process.execPath, [generator, dir, ...outs], {encoding: 'utf8'}, (error, stdout, stderr) => {
      done({status: error ? error.code : 0, stderr});
    });
  });
}

async function run(c, i) {
  const dir = `${work}/package-${i}`;
  for (const p of copied) cpSync(`${packageDir}/${p}`, `${dir}/${p}`, {recursive: true});
  if (c.json) {
    const p = JSON.parse(readFileSync(`${dir}/package.json`, 'utf8'));
    writeFileSync(`${dir}/package.json`, JSON.stringify(c.json(p)));
  }
  if (c.add) {
    mkdirSync(`${dir}/${c.add}`);
    writeFileSync(`${dir}/${c.add}/code-points.mjs`, 'export default new Map();\n');
  }
  for (const {module, edit} of c.edits ?? (c.module ? [{module: c.module, edit: c.edit}] : [])) {
    const file = `${dir}/${module}/code-points.mjs`;
    renameSync(file, `${dir}/${module}/original.mjs`);
    writeFileSync(file, `import original from './original.mjs';
let m = original instanceof Map ? new Map(original) : [...original];
${edit}
export default m;
`);
  }
  const outs = outputs.map((o) => `${dir}/${o}`);
  const r = await generate(dir, outs);
  let problem = null;
  if (c.expect === null) {
    if (r.status !== 0 || !outs.every((o) => existsSync(o))) problem = `failed: ${r.stderr}`;
  } else if (r.status !== 1) {
    problem = `exit status ${r.status}, expected 1`;
  } else if (!r.stderr.includes(c.expect)) {
    problem = `message ${JSON.stringify(r.stderr.trim())} lacks ${JSON.stringify(c.expect)}`;
  } else if (outs.some((o) => existsSync(o))) {
    problem = 'wrote its output anyway';
  }
  rmSync(dir, {recursive: true, force: true});
  return problem;
}

// The cases run side by side, one per core.
const problems = new Array(cases.length);
let next = 0;
const worker = async () => {
  while (next < cases.length) {
    const i = next++;
    problems[i] = await run(cases[i], i);
  }
};
await Promise.all(Array.from({length: availableParallelism()}, worker));
cases.forEach((c, i) => console.log(`${problems[i] ? 'FAIL' : 'ok  '} ${c.what}${problems[i] ? ': ' + problems[i] : ''}`));
process.exit(problems.every((p) => p === null) ? 0 : 1);

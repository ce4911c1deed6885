// Prints the reference library's ids and decoded texts for each text of a corpus, as JSON:
// {"ids": [[...], ...], "decoded": ["...", ...], "seconds": encode time of the corpus text by
// text, "joined_seconds": the same texts joined into one text per call}.
// Usage: node reference.js TOKENIZER_JSON CORPUS_JSON [ROUNDS]
const fs = require('fs');
const path = require('path');
const root = process.env.VEK_SOURCE_DIR || path.join(__dirname, '..', '..');
const { Tokenizer } = require(path.join(root, 'node_modules', 'tokenizers'));

(async () => {
  const tok = Tokenizer.fromFile(process.argv[2]);
  const corpus = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
  const rounds = Number(process.argv[4] || 0);
  const ids = [];
  const decoded = [];
  for (const text of corpus) {
    const e = await tok.encode(text, null, { addSpecialTokens: true });
    ids.push(e.getIds());
    decoded.push(await tok.decode(e.getIds(), true));
  }
  // Timing: the whole corpus, `rounds` times, one text at a time as a caller would.
  let seconds = 0;
  if (rounds > 0) {
    const t0 = process.hrtime.bigint();
    for (let r = 0; r < rounds; ++r) {
      for (const text of corpus) await tok.encode(text, null, { addSpecialTokens: true });
    }
    seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  }
  // Timing with the per-call cost of the binding spread over a long text.
  let joined_seconds = 0;
  if (rounds > 0) {
    const joined = corpus.join('\n');
    const t0 = process.hrtime.bigint();
    for (let r = 0; r < rounds; ++r) await tok.encode(joined, null, { addSpecialTokens: true });
    joined_seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  }
  process.stdout.write(JSON.stringify({ ids, decoded, seconds, joined_seconds }));
})().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});

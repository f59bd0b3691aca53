// Time and frame count of the console's flame graph on a large folded file (the
// daemon keeps up to 50,000 distinct stacks): parsing the text, the first drawing
// and a zoom, in headless chromium. Not a test: prints the figures.
//
//   VESK_WEB_FIXTURE_SERVER=build/tests/vesk_web_fixture_server node tests/ui/bench/flame.mjs [stacks] [depth]

import {tempDir, startServer, launch, newPage} from '../helpers.mjs';

const stacks = Number(process.argv[2] || 50000);
const depth = Number(process.argv[3] || 40);

const srv = await startServer({logDir: tempDir()});
const br = await launch();
try {
  const page = await newPage(br);
  await page.goto(srv.base + '/');
  const r = await page.evaluate(([n, deep]) => {
    // A service's shape: a few hot paths shared by many stacks, then a long tail.
    const lines = [];
    for (let i = 0; i < n; i++) {
      const names = ['main.main'];
      for (let k = 1; k < deep; k++) names.push(`pkg${k % 7}.fn_${(i >> (k % 12)) % (k * 13 + 5)}_${k}`);
      lines.push(names.join(';') + ' ' + (1 + (i % 17)));
    }
    // The page reads at most 8 MiB of a folded file.
    const whole = lines.join('\n') + '\n';
    const cut = whole.length > (8 << 20);
    const text = cut ? whole.slice(0, 8 << 20) : whole;
    const box = document.createElement('div');
    box.style.width = '1150px';
    document.body.appendChild(box);
    const t0 = performance.now();
    const tree = window.vesk.parseFolded(text, cut);
    const t1 = performance.now();
    window.vesk.flameGraph(box, tree, 'samples');
    const t2 = performance.now();
    const frames = box.querySelectorAll('g.frame');
    // Zoom into the widest frame of the second row.
    let widest = null;
    for (const g of frames) {
      const rect = g.querySelector('rect');
      if (rect.getAttribute('y') !== '36') continue;
      if (!widest || Number(rect.getAttribute('width')) > Number(widest.querySelector('rect').getAttribute('width'))) widest = g;
    }
    const t3 = performance.now();
    widest.querySelector('rect').dispatchEvent(new MouseEvent('click', {bubbles: true}));
    const t4 = performance.now();
    return {bytes: whole.length, read: text.length, nodes: tree.nodes, partial: tree.partial, frames: frames.length,
      zoomFrames: box.querySelectorAll('g.frame').length, parse: t1 - t0, draw: t2 - t1, zoom: t4 - t3};
  }, [stacks, depth]);
  console.log(`flame graph of ${stacks} stacks ${depth} deep (${(r.bytes / 1048576).toFixed(1)} MiB folded, ` +
    `${(r.read / 1048576).toFixed(1)} MiB read):`);
  console.log(`  parse  ${r.parse.toFixed(0)} ms, ${r.nodes} frames kept${r.partial ? ' (capped)' : ''}`);
  console.log(`  draw   ${r.draw.toFixed(0)} ms, ${r.frames} frames drawn`);
  console.log(`  zoom   ${r.zoom.toFixed(0)} ms, ${r.zoomFrames} frames drawn`);
  await page.close();
} finally {
  await br.close();
  await srv.stop();
}

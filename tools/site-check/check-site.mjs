// Opens every page of the built website in headless Chromium, as a reader
// would, from a local web server, starting at the home page and following
// the site's own links. Fails on a broken internal link or anchor, an image
// that does not load, a page that renders (almost) empty, a formula left
// untypeset, a script error, or any request that would leave the machine.
// Takes a full-page screenshot of the home page, the reference index and
// each article, the companion's as well.
//   node tools/site-check/check-site.mjs <site folder> <screenshot folder>
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { chromium } from "playwright-core";

const [siteDir, shotDir] = process.argv.slice(2);
const contentTypes = {
  ".html": "text/html; charset=utf-8", ".css": "text/css", ".js": "text/javascript",
  ".mjs": "text/javascript", ".png": "image/png", ".svg": "image/svg+xml", ".json": "application/json",
  ".woff2": "font/woff2", ".woff": "font/woff", ".ttf": "font/ttf", ".txt": "text/plain"
};

// The file a URL path names, or null: a folder stands for its index.html.
function fileFor(urlPath) {
  let file = path.join(siteDir, decodeURIComponent(urlPath));
  if (!path.resolve(file).startsWith(path.resolve(siteDir))) return null;
  if (fs.existsSync(file) && fs.statSync(file).isDirectory()) file = path.join(file, "index.html");
  return fs.existsSync(file) ? file : null;
}

function startServer() {
  const server = http.createServer((request, response) => {
    const file = fileFor(new URL(request.url, "http://127.0.0.1").pathname);
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": contentTypes[path.extname(file)] || "application/octet-stream" });
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const server = await startServer();
const origin = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"]
});
const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });

const problems = [];
let current = "";
page.on("pageerror", (error) => problems.push(`${current}: script error: ${error.message}`));
await page.route("**/*", (route) => {
  const url = route.request().url();
  if (url.startsWith(origin)) return route.continue();
  problems.push(`${current}: requests ${url}`);
  return route.abort();
});

// The pages kept as screenshots: the home page, the reference index and
// each article, of the site and of the companion's site in its folder.
function screenshotName(pagePath) {
  const match = pagePath.match(/^\/(quillmarshtargets\/)?(index|reference\/index|articles\/(?!index\.html).+)\.html$/);
  if (!match) return null;
  const prefix = match[1] ? "quillmarshtargets-" : "";
  if (match[2] === "index") return `${prefix}home`;
  if (match[2] === "reference/index") return `${prefix}reference-index`;
  return `${prefix}article-${match[2].slice("articles/".length)}`;
}

fs.mkdirSync(shotDir, { recursive: true });
const queue = ["/index.html"];
const visited = new Map(); // page path -> the ids on it
const anchors = [];
while (queue.length > 0) {
  current = queue.shift();
  const response = await page.goto(origin + current, { waitUntil: "load" });
  if (!response || !response.ok()) {
    problems.push(`${current}: HTTP ${response ? response.status() : "no response"}`);
    continue;
  }
  const seen = await page.evaluate(() => {
    const main = document.querySelector("main") || document.body;
    return {
      textLength: main.innerText.trim().length,
      untypeset: /\\\(|\\\[|\$\$/.test(main.innerText),
      ids: [...document.querySelectorAll("[id]")].map((element) => element.id),
      links: [...document.querySelectorAll("a[href]")].map((a) => a.href),
      images: [...document.images].map((image) => ({
        src: image.currentSrc || image.src,
        loaded: image.complete && image.naturalWidth > 0
      }))
    };
  });
  visited.set(current, new Set(seen.ids));
  if (seen.textLength < 200) problems.push(`${current}: renders (almost) empty`);
  if (seen.untypeset) problems.push(`${current}: a formula is left as TeX`);
  for (const image of seen.images) {
    if (!image.loaded) problems.push(`${current}: image does not load: ${image.src}`);
  }
  for (const link of seen.links) {
    const url = new URL(link);
    if (url.origin !== origin) continue;
    const target = url.pathname.endsWith("/") ? `${url.pathname}index.html` : url.pathname;
    if (!fileFor(target)) {
      problems.push(`${current}: broken link to ${url.pathname}`);
      continue;
    }
    if (url.hash.length > 1) anchors.push({ from: current, target, id: decodeURIComponent(url.hash.slice(1)) });
    if (target.endsWith(".html") && !visited.has(target) && !queue.includes(target)) queue.push(target);
  }
  const shot = screenshotName(current);
  if (shot) await page.screenshot({ path: path.join(shotDir, `${shot}.png`), fullPage: true });
}
for (const anchor of anchors) {
  const ids = visited.get(anchor.target);
  if (ids && !ids.has(anchor.id)) problems.push(`${anchor.from}: broken anchor ${anchor.target}#${anchor.id}`);
}

await browser.close();
server.close();
console.log(`site check: ${visited.size} pages opened, screenshots in ${shotDir}`);
for (const problem of problems) console.log(`site check: ${problem}`);
if (problems.length > 0) {
  console.log(`site check: ${problems.length} problems`);
  process.exit(1);
}

// A default web browser for the end-to-end tests, chosen the way a desktop
// chooses one: a desktop entry in the launch's XDG data directory and the
// http and https scheme handlers in its mimeapps.list, so the program's URL
// opener reaches it through the same default-handler lookup as on a desktop.
import fs from 'node:fs/promises';
import path from 'node:path';

// Notes every address it is given in `log`; an address on 127.0.0.1 it opens
// as a real browser would, following redirects and fetching the page it
// lands on (the tests have no other network).
const BROWSER = `
import fs from 'node:fs';
const [log, url] = process.argv.slice(2);
const note = (entry) => fs.appendFileSync(log, JSON.stringify(entry) + '\\n');
note({ opened: url });
if (new URL(url).hostname === '127.0.0.1') {
  const answer = await fetch(url);
  note({ landed: answer.url, status: answer.status, page: await answer.text() });
}
`;

/**
 * Makes a script the default browser of the launch in `dirs` (call it before
 * the launch). Resolves with a function that reads what the browser was
 * given: [{ opened }, { landed, status, page }, ...] in order.
 */
export async function installBrowser(dirs) {
  const script = path.join(dirs.root, 'browser.mjs');
  const log = path.join(dirs.root, 'browser.log');
  await fs.writeFile(script, BROWSER);
  const applications = path.join(dirs.dataHome, 'applications');
  await fs.mkdir(applications, { recursive: true });
  await fs.writeFile(
    path.join(applications, 'qy-test-browser.desktop'),
    [
      '[Desktop Entry]',
      'Type=Application',
      'Name=Test Browser',
      `Exec=${process.execPath} ${script} ${log} %u`,
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;',
      '',
    ].join('\n'),
  );
  await fs.writeFile(
    path.join(dirs.configHome, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=qy-test-browser.desktop\nx-scheme-handler/http=qy-test-browser.desktop\n',
  );
  return async () => {
    try {
      return (await fs.readFile(log, 'utf8')).split('\n').filter(Boolean).map((line) => JSON.parse(line));
    } catch (error) {
      if (error.code === 'ENOENT') return [];
      throw error;
    }
  };
}

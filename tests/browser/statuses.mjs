// Databases that hold our own tables with standards' statuses, made the way
// a laboratory's file gets them: the server migrates it at its opening.
import { spawnSync } from 'node:child_process';
import { sqlText, startServer } from './server.mjs';

/**
 * SQL for the database of `sql` after the server has opened it once, with
 * `statuses` ([标准号, 状态, 代替标准]) written into our status table as
 * another program would.
 */
export async function sqlWithStatuses(sql, statuses) {
  const server = await startServer({ sql });
  let dump;
  try {
    const first = await fetch(server.url);  // the query page opens the file
    if (!first.ok) throw new Error(`the query page answered ${first.status}`);
    // The server keeps its file locked: read it as it stands, without locks.
    dump = spawnSync('sqlite3', ['-readonly', `file:${server.dbPath}?immutable=1`, '.dump'], { encoding: 'utf8' });
  } finally {
    await server.stop();
  }
  if (dump.status !== 0 || !dump.stdout.includes('norvaly_status')) throw new Error(`no tables of ours: ${dump.stderr}`);
  const rows = statuses.map(([number, status, by]) =>
    'INSERT INTO norvaly_status (number, status, replaced_by, changed_at, changed_by) VALUES ' +
    `(${sqlText(number)}, ${sqlText(status)}, ${sqlText(by ?? null)}, '2024-01-31T08:00:00Z', 'tester');`);
  return dump.stdout + rows.join('\n') + '\n';
}

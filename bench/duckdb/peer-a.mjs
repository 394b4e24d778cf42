// Case A of the benchmark done by DuckDB: the csv export read, each server's
// time shifted by its correction (node2 -500 ms, node3 +1 h), sorted by the
// corrected time and written as JSON lines to standard output.
// Usage: node peer-a.mjs THREADS EXPORT.csv
import { DuckDBInstance } from '@duckdb/node-api';

const [threads, csv] = process.argv.slice(2);
const instance = await DuckDBInstance.create(':memory:', { threads: String(threads) });
const connection = await instance.connect();
const quoted = csv.replaceAll("'", "''");
await connection.run(`
COPY (
  WITH raw AS (
    SELECT * FROM read_csv('${quoted}', header = true, all_varchar = true)
  ), alerts AS (
    SELECT Type, RawTime, ModuleName, EventID,
           CASE WHEN "Message:node1" IS NOT NULL THEN 'node1'
                WHEN "Message:node2" IS NOT NULL THEN 'node2'
                ELSE 'node3' END AS ServerName,
           coalesce("Message:node1", "Message:node2", "Message:node3") AS Message
    FROM raw
  ), shifted AS (
    SELECT *, strptime(RawTime, '%Y/%m/%d %H:%M:%S.%g') +
              CASE ServerName WHEN 'node2' THEN INTERVAL '-500 milliseconds'
                              WHEN 'node3' THEN INTERVAL '1 hour'
                              ELSE INTERVAL '0 seconds' END AS t
    FROM alerts
  )
  SELECT Type, strftime(t, '%Y/%m/%d %H:%M:%S.%g') AS Time, RawTime, ServerName, ModuleName, EventID, Message
  FROM shifted ORDER BY t
) TO '/dev/stdout' (FORMAT json)`);

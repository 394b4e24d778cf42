# The fixture of the output checks, sourced by scripts/bench.sh --fixtures and
# scripts/trace-compare.sh, which run the same command lines on it: every
# format from the alert log and from an import of its csv export, with and
# without corrections, zones and the other sort orders, on the small alert
# log bench/fixture/alerts.tsv. It holds what the writers treat specially:
# quotes, TAB, CR, backslashes, UTF-8 and bytes that are not, equal times, a
# date change, a zone's spring gap and autumn overlap, a server the cluster
# does not know and unusable times. Every variant runs in two passes, the
# command in UTC and in Europe/Berlin, so that the outputs show what the
# command's own zone changes.

# The formats whose outputs are kept byte for byte, and the variants of the
# command line, each "name|options".
fixture_formats="csv csv2 tsv tsv2 txt txt2 txt3 md json log summary"
fixture_variants=(
    "plain|"
    "corrected|-c 0,+1500,-9h4m"
    "zones|-c 0,+1500,-9h4m --timezone 'UTC America/New_York Asia/Tokyo'"
    "onezone-r|-c +1s,-2m,0 --timezone Europe/Berlin -r"
    "desc-usort|--sort desc-usort"
    "width20|-c 0,+1500,-9h4m --message-width 20"
    "convert|--convert-zones -c 0,+1500,-4m --timezone 'UTC Europe/Berlin America/New_York'"
)
# The passes of every variant, each "TZ|prefix of its output names": the
# first keeps the names the outputs have always had.
fixture_passes=(
    "UTC|"
    "Europe/Berlin|berlin-"
)

# fixture_alert_log BIN: the fixture's alert log in the installation of
# VEK_INSTALL_PATH, written by BIN/vekalert, with the rows the alert service
# would never write but an alert log may hold.
fixture_alert_log() {
    "$1/vekalert" --file bench/fixture/alerts.tsv >/dev/null
    sqlite3 "$VEK_INSTALL_PATH/alert/alertlog.db" <<'SQL'
INSERT INTO alert (event_id, type, server_name, module_name, time, message) VALUES
  ('5001', '1', 'node2', 'vekx', '2025/03/09 04:00:00.000', CAST(X'4E6F742055544620383A20FF2062797465' AS TEXT)),
  ('5002', '2', 'node3', 'vekx', '2025/13/45 99:99:99.999', 'An impossible time.'),
  ('5003', '3', 'node1', 'vekx', 'garbage', 'No time at all.'),
  ('5004', '9', 'node1', 'vekx', '2025/03/09 05:00:00.000', 'A type this command does not know.');
SQL
}

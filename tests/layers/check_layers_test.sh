#!/usr/bin/env bash
# The layer check on small trees: it passes a tree whose includes point down or sideways, and
# fails (naming the file, the line and the reason) on each kind of wrong include.
set -euo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# tree NAME FILE=INCLUDE...: a tree of one-line files under $tmp/NAME/src.
tree() {
  local dir="$tmp/$1"
  shift
  for entry in "$@"; do
    mkdir -p "$dir/src/$(dirname "${entry%%=*}")"
    echo "#include \"${entry#*=}\"" >>"$dir/src/${entry%%=*}"
  done
  echo "$dir"
}

fails=0
expect_pass() {
  if ! out=$("$check" "$1"); then
    echo "FAIL: $2: the check refused a sound tree:"; echo "$out"; fails=1
  fi
}
expect_fault() {  # tree, the line expected in the report, what the case is
  if out=$("$check" "$1"); then
    echo "FAIL: $3: the check passed a wrong include"; fails=1
  elif ! grep -qF -- "$2" <<<"$out"; then
    echo "FAIL: $3: expected \"$2\" in:"; echo "$out"; fails=1
  fi
}

expect_pass "$(tree sound \
  db/db.h=platform/record/record.h \
  models/models.h=platform/record/record.h \
  download/jobs.cc=debridlink/client.h \
  download/pages.cc=renders/render.h \
  debridlink/client.cc=download/jobs.h \
  schema/schema.cc=download/download_job.h \
  debridlink/client_test.cc=tests/fakes/fake_debridlink.h \
  platform/json/json_codec.h=platform/record/record.h \
  platform/record/record.h=platform/timefmt/timefmt.h)" "down and sideways"

expect_fault "$(tree upward db/migrate.cc=models/models.h)" \
  "src/db/migrate.cc:1: includes models/models.h: models sits above db" "db includes a record unit"
expect_fault "$(tree feature-up download/jobs.cc=route/route.h)" \
  "src/download/jobs.cc:1: includes route/route.h: route sits above download" \
  "a feature includes the route table"
expect_fault "$(tree renders-up renders/render.cc=download/jobs.h)" \
  "src/renders/render.cc:1: includes download/jobs.h: download sits above renders" \
  "the rendering helpers include a feature"
expect_fault "$(tree platform-db platform/json/json_codec.h=db/record.h)" \
  "src/platform/json/json_codec.h:1: includes db/record.h: db sits above platform" \
  "platform includes db"
expect_fault "$(tree platform-loop platform/record/record.h=platform/json/json_codec.h)" \
  "platform/json does not sit below platform/record" "a part of platform includes a higher one"
# read TREE FILE LINE: a tree whose FILE holds the one line LINE.
read_tree() {
  mkdir -p "$tmp/$1/src/$(dirname "$2")"
  echo "$3" >"$tmp/$1/src/$2"
  echo "$tmp/$1"
}
expect_fault "$(read_tree positional library/catalog.cc '  return st.Int64(0);')" \
  "src/library/catalog.cc:1: reads a result column by its position" \
  "a feature reads a column by its position"
expect_pass "$(read_tree positional-db db/db.cc '  return st.Int64(0);')" \
  "the database unit reads columns by position for the others"
expect_pass "$(read_tree positional-test library/catalog_test.cc '  EXPECT_EQ(st.Text(1), "x");')" \
  "a test reads columns by position"
expect_fault "$(tree test-support library/scan.cc=tests/fakes/fake_tmdb.h)" \
  "src/library/scan.cc:1: includes tests/fakes/fake_tmdb.h: production code includes test support" \
  "production code includes tests/"
expect_fault "$(tree test-up db/db_test.cc=models/models.h)" \
  "models sits above db" "a unit test includes a higher unit"
expect_fault "$(tree stray widgets/w.cc=platform/result.h)" \
  "src/widgets/w.cc: the folder is no unit" "a folder outside the order"

exit $fails

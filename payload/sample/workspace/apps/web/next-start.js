#!/usr/bin/env node
// The shell starts the web front end as `node node_modules/next/dist/bin/next start ...` from
// apps/web. Packing the sample payload places this file at that path (node_modules is never kept in
// the source tree), where it hands the arguments to the sample web service four folders up.
"use strict";

const path = require("node:path");

require(path.join(__dirname, "..", "..", "..", "..", "server.js")).main(process.argv.slice(2));

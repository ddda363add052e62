// Validates JSON documents against the protocol's JSON Schemas (docs/schemas, draft 2020-12).
// Reads one JSON array of cases from standard input, each {"schema": "<file name>",
// "instance": <any JSON value>}, and writes one JSON array of results in the same order: the
// validation errors of each case ([] when it is valid). Every schema file is compiled first, so
// a schema that is not itself valid (or refers to a missing definition) fails the run.
"use strict";

const fs = require("fs");
const path = require("path");
const Ajv2020 = require("ajv/dist/2020");

const schemaDir = path.join(__dirname, "..", "..", "docs", "schemas");

function loadValidator() {
  // Union types ("string" or null) are how the request schema says that null counts as absent.
  const ajv = new Ajv2020({ strict: true, allowUnionTypes: true, allErrors: true });
  const files = fs.readdirSync(schemaDir).filter((f) => f.endsWith(".schema.json")).sort();
  for (const file of files) {
    ajv.addSchema(JSON.parse(fs.readFileSync(path.join(schemaDir, file), "utf8")), file);
  }
  const compiled = new Map();
  for (const file of files) {
    compiled.set(file, ajv.getSchema(file));
  }
  return compiled;
}

function main() {
  const cases = JSON.parse(fs.readFileSync(0, "utf8"));
  const validators = loadValidator();
  const results = cases.map(({ schema, instance }) => {
    const validate = validators.get(schema);
    if (!validate) {
      return [{ message: `no schema named ${schema}` }];
    }
    return validate(instance) ? [] : validate.errors.map((e) => ({
      instancePath: e.instancePath, schemaPath: e.schemaPath, message: e.message,
    }));
  });
  process.stdout.write(JSON.stringify(results));
}

main();

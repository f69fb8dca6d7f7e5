// Field kinds and record shapes from which the front end's record types are
// derived, so the type a view reads and the decoder that reads an answer are
// written once and cannot disagree. A shape knows its keys (the contract tests
// compare them with the back end's field tables and with captured answers).
//
// Decoding an answer is lenient: a key that is missing or of another kind
// takes its field's empty value ("" / 0 / false / null / []), so a view never
// meets `undefined` where its type promises a value, and keys that no field
// names are dropped. The same decoder in strict mode collects every such
// difference instead, which is how the tests hold fixtures to the shapes.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

/** Where decoding notes what it had to repair; strict decoding fails on any note. */
export interface DecodeContext {
  strict: boolean;
  notes: string[];
}

export interface Field<T, Optional extends boolean = false> {
  /** The JSON kind, for notes: "text", "integer", "record CaseSummary", … */
  readonly kind: string;
  /** A request key the caller may leave out (answers always carry every key). */
  readonly optional: Optional;
  decode(value: unknown, at: string, ctx: DecodeContext): T;
  /**
   * For plain kinds: whether a value is taken as it is. A list skips the
   * element's path (only a note needs it) for elements this accepts, which
   * keeps a sheet of half a million cells from building as many texts.
   */
  readonly accepts?: (value: unknown) => boolean;
}

export type FieldValue<F> = F extends Field<infer T, boolean> ? T : never;
type Fields = Record<string, Field<unknown, boolean>>;
type Simplify<T> = { [K in keyof T]: T[K] } & {};
type RequiredKeys<S extends Fields> = { [K in keyof S]: S[K] extends Field<unknown, true> ? never : K }[keyof S];
type OptionalKeys<S extends Fields> = { [K in keyof S]: S[K] extends Field<unknown, true> ? K : never }[keyof S];
export type ShapeValue<S extends Fields> = Simplify<
  { [K in RequiredKeys<S>]: FieldValue<S[K]> } & { [K in OptionalKeys<S>]?: FieldValue<S[K]> }
>;

function kindOf(v: unknown): string {
  if (v === null) return "null";
  if (Array.isArray(v)) return "array";
  return typeof v;
}

function note(ctx: DecodeContext, at: string, want: string, got: unknown): void {
  ctx.notes.push(`${at}: expected ${want}, found ${got === undefined ? "nothing" : kindOf(got)}`);
}

function scalar<T>(kind: string, test: (v: unknown) => v is T, empty: T): Field<T> {
  return {
    kind,
    optional: false,
    accepts: test,
    decode(v, at, ctx) {
      if (test(v)) return v;
      note(ctx, at, kind, v);
      return empty;
    },
  };
}

const isText = (v: unknown): v is string => typeof v === "string";
const isInt = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v);
const isReal = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const isFlag = (v: unknown): v is boolean => typeof v === "boolean";

export const text = scalar("text", isText, "");
export const int = scalar("integer", isInt, 0);
export const real = scalar("number", isReal, 0);
export const flag = scalar("flag", isFlag, false);

/** Any JSON value, carried as it came (free values such as an outline). */
export const json: Field<JsonValue> = {
  kind: "JSON",
  optional: false,
  decode: (v) => (v === undefined ? null : (v as JsonValue)),
};

/** The value or null; a missing key reads as null. */
export function orNull<T>(f: Field<T, boolean>): Field<T | null> {
  return {
    kind: `${f.kind} or null`,
    optional: false,
    decode(v, at, ctx) {
      if (v === null) return null;
      if (v === undefined) {
        note(ctx, at, `${f.kind} or null`, v);
        return null;
      }
      const probe: DecodeContext = { strict: ctx.strict, notes: [] };
      const out = f.decode(v, at, probe);
      if (probe.notes.length === 0) return out;
      // Inside a record or list the inner notes say more; a scalar says what was due.
      if (/^(record|list) /.test(f.kind)) ctx.notes.push(...probe.notes);
      else note(ctx, at, `${f.kind} or null`, v);
      return null;
    },
  };
}

export const optText = orNull(text);
export const optInt = orNull(int);
export const optReal = orNull(real);
export const optFlag = orNull(flag);

/** A request key the caller may leave out or send as null. */
export function optional<T>(f: Field<T, boolean>): Field<T | null, true> {
  return { kind: f.kind, optional: true, decode: (v, at, ctx) => (v == null ? null : f.decode(v, at, ctx)) };
}

export function list<T>(f: Field<T, boolean>): Field<T[]> {
  return {
    kind: `list of ${f.kind}`,
    optional: false,
    decode(v, at, ctx) {
      if (!Array.isArray(v)) {
        note(ctx, at, `list of ${f.kind}`, v);
        return [];
      }
      const accepts = f.accepts;
      // A list of plain values that are all of the right kind is kept as it came.
      if (accepts && v.every((e) => accepts(e))) return v as T[];
      return v.map((e, i) => (accepts?.(e) ? (e as T) : f.decode(e, `${at}[${i}]`, ctx)));
    },
  };
}

export interface RecordShape<S extends Fields> extends Field<ShapeValue<S>> {
  readonly name: string;
  readonly fields: S;
  readonly keys: readonly string[];
}

/** A record of named fields; `name` is the back end's record name where it has one. */
export function record<S extends Fields>(name: string, fields: S): RecordShape<S> {
  const keys = Object.keys(fields);
  return {
    name,
    fields,
    keys,
    kind: `record ${name}`,
    optional: false,
    decode(v, at, ctx) {
      const obj = v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
      if (!obj) note(ctx, at, `record ${name}`, v);
      const src = obj ?? {};
      const out: Record<string, unknown> = {};
      for (const k of keys) {
        const f = fields[k];
        if (f.optional && !(k in src)) continue;
        out[k] = f.decode(src[k], `${at}.${k}`, ctx);
      }
      if (ctx.strict && obj) for (const k of Object.keys(obj)) if (!(k in fields)) ctx.notes.push(`${at}.${k}: not a field of ${name}`);
      return out as ShapeValue<S>;
    },
  };
}

export type RecordOf<R> = R extends RecordShape<infer S> ? ShapeValue<S> : never;

/** Decodes strictly: the value, or the list of every difference from the shape. */
export function decodeStrict<T>(f: Field<T, boolean>, value: unknown): { value: T; notes: string[] } {
  const ctx: DecodeContext = { strict: true, notes: [] };
  const out = f.decode(value, "$", ctx);
  return { value: out, notes: ctx.notes };
}

/** Decodes leniently: missing or mistyped values become their field's empty value. */
export function decodeLenient<T>(f: Field<T, boolean>, value: unknown): T {
  return f.decode(value, "$", { strict: false, notes: [] });
}

/**
 * The answer of `command` as `f` describes it. Only an answer of the wrong
 * outer kind (not an object where a record is due, not a list where a list is
 * due) is refused, with a text naming the command: everything inside is
 * repaired leniently.
 */
export function readAnswer<T>(command: string, f: Field<T, boolean>, value: unknown): T {
  if (value === null && f.kind.endsWith(" or null")) return decodeLenient(f, value);
  const isObj = value !== null && typeof value === "object" && !Array.isArray(value);
  const outer = f.kind.startsWith("record ") ? isObj : f.kind.startsWith("list of ") ? Array.isArray(value) : true;
  if (!outer) throw `返回数据格式错误: ${command} 应为 ${f.kind}，实际为 ${kindOf(value)}`;
  return decodeLenient(f, value);
}

/** Gives the page its turn: the rest runs in a later task (input and painting may go first). */
export function yieldToPage(): Promise<void> {
  if (typeof MessageChannel === "function") {
    return new Promise((resolve) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => {
        ch.port1.close();
        resolve();
      };
      ch.port2.postMessage(null);
    });
  }
  return new Promise((resolve) => setTimeout(resolve, 0));
}

/**
 * `readAnswer` for a record one of whose lists may be very long (every hit
 * of a search): the same value, with the list `listKey` of `element`s
 * decoded at most `slice` at a time and for at most about `budgetMs`, the
 * page given its turn between slices, so the decode never holds the page for
 * the length of the whole answer.
 */
export async function readAnswerInSlices<S extends Fields, E>(
  command: string,
  f: RecordShape<S>,
  listKey: keyof S & string,
  element: Field<E, boolean>,
  value: unknown,
  slice = 1000,
  pause: () => Promise<void> = yieldToPage,
  budgetMs = 8,
): Promise<ShapeValue<S>> {
  const isObj = value !== null && typeof value === "object" && !Array.isArray(value);
  if (!isObj) return readAnswer(command, f, value);
  const src = value as Record<string, unknown>;
  const items = src[listKey];
  if (!Array.isArray(items) || items.length <= slice) return readAnswer(command, f, value);
  const out = decodeLenient(f, { ...src, [listKey]: [] }) as Record<string, unknown>;
  const decoded: E[] = [];
  const ctx: DecodeContext = { strict: false, notes: [] };
  const now = () => (typeof performance !== "undefined" ? performance.now() : Date.now());
  let i = 0;
  while (i < items.length) {
    if (i > 0) await pause();
    const began = now();
    const end = Math.min(items.length, i + slice);
    // The clock is read every 64 elements: often enough to keep to the budget, rarely enough to cost nothing.
    for (; i < end; i++) {
      decoded.push(element.decode(items[i], `$.${listKey}[${i}]`, ctx));
      if ((i & 63) === 63 && now() - began > budgetMs) {
        i++;
        break;
      }
    }
  }
  out[listKey] = decoded;
  return out as ShapeValue<S>;
}

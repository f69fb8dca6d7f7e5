// The one way a view shows a failed command: its own fixed prefix (ending in
// "：" in Chinese and Japanese, ": " in English) followed by the back end's
// text as it came, in a rose box announced to screen readers. Never a dialog.

/** The text of a failure: the rejection as plain text, an Error by its message. */
export function failureText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

export function ErrorBox({ prefix, error, id }: { prefix: string; error: unknown; id?: string }) {
  if (error === null || error === undefined) return null;
  return (
    <div
      id={id}
      role="alert"
      className="break-all rounded-md border border-rose-300 bg-rose-50 px-3 py-2 text-xs text-rose-800 dark:border-rose-800 dark:bg-rose-950/40 dark:text-rose-200"
    >
      {prefix}
      {failureText(error)}
    </div>
  );
}

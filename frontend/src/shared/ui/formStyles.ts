// The class lists of the form controls every dialog shares: the text field
// and the primary and secondary buttons.

export const inputClass =
  "w-full rounded-md border border-[var(--km-border-strong)] bg-[var(--km-surface)] px-2.5 py-1.5 text-sm outline-none focus:border-[var(--km-accent)]";
export const primaryButton =
  "rounded-md bg-[var(--km-accent)] px-3 py-1.5 text-sm font-medium text-[var(--km-accent-fg)] hover:opacity-90 disabled:opacity-50";
export const secondaryButton =
  "rounded-md border border-[var(--km-border-strong)] px-3 py-1.5 text-sm hover:bg-[var(--km-accent-soft)] disabled:opacity-50";

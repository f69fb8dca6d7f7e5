// The resend countdown of a sign-in form: set to 60 when a code was sent,
// one less each second down to 0. It keeps running while its window is
// closed, because the hook lives with the component that stays mounted.
import { useCallback, useEffect, useState } from "react";

export const RESEND_SECONDS = 60;

export function useCountdown(): [number, () => void] {
  const [left, setLeft] = useState(0);
  useEffect(() => {
    if (left <= 0) return;
    const t = setTimeout(() => setLeft((n) => Math.max(0, n - 1)), 1000);
    return () => clearTimeout(t);
  }, [left]);
  const start = useCallback(() => setLeft(RESEND_SECONDS), []);
  return [left, start];
}

// A text with the search term's matches in amber marks.
import { splitMatches } from "./native";

export function Marked({ text, term }: { text: string; term: string | null | undefined }) {
  const parts = splitMatches(text, term);
  if (parts.length === 1 && !parts[0].hit) return <>{text}</>;
  return (
    <>
      {parts.map((p, i) =>
        p.hit ? (
          <mark key={i} className="rounded-sm bg-amber-200 px-0.5 text-inherit">
            {p.text}
          </mark>
        ) : (
          <span key={i}>{p.text}</span>
        ),
      )}
    </>
  );
}

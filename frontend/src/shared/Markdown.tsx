// The one Markdown renderer of the page (transcripts, Markdown originals,
// assistant answers). Raw HTML in the text is never rendered: the page can
// call every command, so a document's text must not be able to add a script.
import ReactMarkdown from "react-markdown";
import remarkGfm from "remark-gfm";

const plugins = [remarkGfm];

/** Renders `text` as GitHub-flavoured Markdown inside a `km-prose` block; HTML in it shows as text. */
export function Markdown({ text, className = "" }: { text: string; className?: string }) {
  return (
    <div className={`km-prose ${className}`}>
      <ReactMarkdown remarkPlugins={plugins} skipHtml={false}>
        {text}
      </ReactMarkdown>
    </div>
  );
}

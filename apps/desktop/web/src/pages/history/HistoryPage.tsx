export function HistoryPage() {
  return <h1>Quillory History</h1>;
}

export function FeedbackPage() {
  return <h1>Give Feedback</h1>;
}
